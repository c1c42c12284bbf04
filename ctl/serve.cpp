// serve: the card over HTTP to browsers and many viewers, until SIGINT or SIGTERM;
// SIGHUP reloads the TLS pair.

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "card/number_text.h"
#include "card/printable_text.h"
#include "card/privileges.h"
#include "ctl/cli.h"
#include "ctl/commands.h"
#include "ctl/options.h"
#include "ctl/serve_events.h"
#include "ctl/session.h"
#include "decoder/vocabulary.h"
#include "events/event_bus.h"
#include "events/mqtt_publisher.h"
#include "events/event_command.h"
#include "events/web_hook.h"
#include "net/listen.h"
#include "net/tls_pair.h"
#include "h264/shared_encoder.h"
#include "record/recorder.h"
#include "rtsp/rtsp_server.h"
#include "onvif/discovery.h"
#include "web/server.h"
#include "webrtc/whep.h"
#include "framegrab_version.h"

namespace ctl {

namespace {

// Long options without a letter of their own.
constexpr int kTlsCertificateOption = 0x100;
constexpr int kTlsKeyOption = 0x101;
constexpr int kOnvifOption = 0x110;
constexpr int kNoDiscoveryOption = 0x111;
constexpr int kMqttOption = 0x150;
constexpr int kMqttCredentialsOption = 0x151;
constexpr int kMqttCaOption = 0x152;
constexpr int kMqttTopicOption = 0x153;
constexpr int kOnEventOption = 0x140;
constexpr int kOnEventExecOption = 0x141;
constexpr int kOnEventExecTimeoutOption = 0x142;
constexpr int kOnEventCredentialsOption = 0x143;
constexpr int kRecordOnOption = 0x170;
constexpr int kPreRollOption = 0x171;
constexpr int kPostRollOption = 0x172;

// Where --listen and --rtsp listen, in the same forms: "PORT" or ":PORT" (loopback),
// "HOST:PORT" (HOST a name or an address), "[V6]:PORT". A URL is refused with the form
// it stands for. `option` names the option in the error.
void ParseListen(const std::string& option, const std::string& text, web::ServerOptions& options)
{
    const std::string form = "[HOST:]PORT (HOST a name or an address, an IPv6 address in brackets)";
    if (const size_t scheme = text.find("://"); scheme != std::string::npos) {
        const std::string rest = text.substr(scheme + 3);
        throw UsageError(option + " takes " + form + ", not a URL: " + option + " " + rest.substr(0, rest.find('/')),
                         "serve");
    }
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) throw UsageError(option + " '" + text + "' is not [ADDRESS]:PORT", "serve");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (text.find(':') == std::string::npos) {
        port = text;  // a port alone: loopback
        host = "127.0.0.1";
    } else {
        const size_t colon = text.rfind(':');
        if (text.find(':') != colon) throw UsageError(option + " '" + text + "' is not " + form, "serve");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (!host.empty()) options.host = host;
    options.port = static_cast<uint16_t>(ParseNumber(port, 0, 65535, option.substr(2) + " port", "serve"));
}

// The host as given and, when it is a name, the addresses it stands for.
std::string Shown(const net::Endpoint& where)
{
    if (where.addresses.size() == 1 && where.addresses[0] == where.host) return where.host;
    std::string list;
    for (const std::string& address : where.addresses) list += (list.empty() ? "" : ", ") + address;
    return where.host + " (" + list + ")";
}

// "stun:HOST[:PORT]" (as browsers write it) or "stun://HOST[:PORT]", as GStreamer's
// WebRTC takes it: stun://HOST:PORT (3478 when none is given).
std::string StunUrl(const std::string& text)
{
    const auto bad = [&](const std::string& why) { return UsageError("--stun '" + text + "' " + why, "serve"); };
    std::string rest;
    if (text.rfind("stun://", 0) == 0) rest = text.substr(7);
    else if (text.rfind("stun:", 0) == 0) rest = text.substr(5);
    else throw bad("is not stun:HOST[:PORT]");
    if (rest.empty() || rest.find_first_of("/?#@ ") != std::string::npos) throw bad("is not stun:HOST[:PORT]");
    size_t portAt = std::string::npos;
    if (rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close == 1) throw bad("is not stun:[ADDRESS][:PORT]");
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') throw bad("is not stun:[ADDRESS][:PORT]");
            portAt = close + 1;
        }
    } else {
        if (std::count(rest.begin(), rest.end(), ':') > 1) throw bad("has an IPv6 address out of brackets");
        portAt = rest.find(':');
        if (portAt == 0) throw bad("names no host");
    }
    if (portAt == std::string::npos) return "stun://" + rest + ":3478";
    ParseNumber(rest.substr(portAt + 1), 1, 65535, "--stun port", "serve");
    return "stun://" + rest;
}

struct Identity {
    uid_t uid;
    gid_t gid;
    std::string name;
};

// An id that sudo left in the environment: a whole decimal number, neither root's 0
// nor the -1 that means none. Anything else refuses the start: running as root's group
// (or user) because a variable was garbled would defeat giving root up.
unsigned long SudoId(const char* variable, std::string_view text)
{
    uint64_t id = 0;
    if (!card::ReadNumberText(text, card::NumberForm::kDecimal, id) || id == 0 || id >= 0xFFFFFFFFu)
        throw UsageError(std::string(variable) + " '" + card::PrintableText(text, 40) +
                             "' is not a user or group id other than root's; give the user to run as with --user NAME",
                         "serve");
    return static_cast<unsigned long>(id);
}

// Who a root run becomes: --user, else the user who ran sudo, else nobody.
Identity UnprivilegedIdentity(const std::string& user)
{
    if (user.empty()) {
        const char* sudoUid = std::getenv("SUDO_UID");
        const char* sudoGid = std::getenv("SUDO_GID");
        // Unset or empty: no sudo. Root that ran sudo leaves 0: nobody, as without sudo.
        // One given, both must be right.
        const std::string_view uidText = sudoUid ? sudoUid : "", gidText = sudoGid ? sudoGid : "";
        if ((!uidText.empty() || !gidText.empty()) && uidText != "0") {
            const auto uid = static_cast<uid_t>(SudoId("SUDO_UID", uidText));
            const auto gid = static_cast<gid_t>(SudoId("SUDO_GID", gidText));
            const passwd* pw = getpwuid(uid);
            return {uid, gid, pw ? pw->pw_name : "uid " + std::to_string(uid)};
        }
    }
    const std::string name = user.empty() ? "nobody" : user;
    const passwd* pw = getpwnam(name.c_str());
    if (!pw) throw Failure("cannot run as '" + name + "': no such user (give another with --user)");
    if (pw->pw_uid == 0) throw Failure("--user must name a user other than root");
    return {pw->pw_uid, pw->pw_gid, name};
}

// What the start line says of who may do what: "", " (view only)",
// " (credentials needed)", " (controls need credentials)", or both.
std::string Access(const web::ServerOptions& options)
{
    std::string said;
    if (options.viewOnly) said = "view only";
    if (!options.credentials.empty())
        said += std::string(said.empty() ? "" : "; ") + (options.publicView ? "controls need credentials" : "credentials needed");
    return said.empty() ? "" : " (" + said + ")";
}

// WS-Discovery beside the ONVIF services, when the network can reach them: on the
// interfaces of the addresses served, never on loopback. A port already taken or no
// interface that does multicast leaves it off with a line; the services still answer
// those who know the address.
std::unique_ptr<onvif::DiscoveryResponder> StartDiscovery(const web::ServerOptions& options, const net::Endpoint& where,
                                                          uint16_t port, uint16_t basePort)
{
    if (!onvif::DiscoveryResponder::Wanted(where.addresses)) {
        Log("ONVIF discovery: off, serving on loopback only");
        return nullptr;
    }
    onvif::DiscoveryOptions settings;
    settings.addresses = where.addresses;
    settings.httpPort = port;
    settings.tls = options.tls != nullptr;
    const std::string endpoint = onvif::EndpointAddress(onvif::MachineId(), basePort);
    settings.endpoint = endpoint;
    settings.scopes = onvif::Services(*options.onvif).Scopes();
    try {
        auto responder = std::make_unique<onvif::DiscoveryResponder>(std::move(settings), Log);
        Log("ONVIF discovery: answering probes on UDP " + std::to_string(onvif::kDiscoveryPort) + " on " +
            responder->interfaces() + " as " + endpoint);
        return responder;
    } catch (const std::runtime_error& e) {
        Log(std::string("ONVIF discovery: off, ") + e.what());
        return nullptr;
    }
}

}  // namespace

int Serve(const Global& global, const Args& args)
{
    static const option longOptions[] = {{"listen", required_argument, nullptr, 'l'},
                                         {"half", no_argument, nullptr, 'H'},
                                         {"quality", required_argument, nullptr, 'q'},
                                         {"max-clients", required_argument, nullptr, 'm'},
                                         {"max-per-address", required_argument, nullptr, 'p'},
                                         {"auth", required_argument, nullptr, 'a'},
                                         {"view-only", no_argument, nullptr, 'v'},
                                         {"public-view", no_argument, nullptr, 'P'},
                                         {"allow-origin", required_argument, nullptr, 'o'},
                                         {"allow-host", required_argument, nullptr, 'h'},
                                         {"user", required_argument, nullptr, 'u'},
                                         {"verbose", no_argument, nullptr, 'V'},
                                         {"rtsp", required_argument, nullptr, 'R'},
                                         {"rtsp-bitrate", required_argument, nullptr, 'B'},
                                         {"stun", required_argument, nullptr, 'S'},
                                         {"record", required_argument, nullptr, 'r'},
                                         {"segment", required_argument, nullptr, kSegmentOption},
                                         {"keep-for", required_argument, nullptr, kKeepForOption},
                                         {"keep-size", required_argument, nullptr, kKeepSizeOption},
                                         {"min-free", required_argument, nullptr, kMinFreeOption},
                                         {"record-paused", no_argument, nullptr, kRecordPausedOption},
                                         {"record-on", required_argument, nullptr, kRecordOnOption},
                                         {"pre-roll", required_argument, nullptr, kPreRollOption},
                                         {"post-roll", required_argument, nullptr, kPostRollOption},
                                         {"tls-cert", required_argument, nullptr, kTlsCertificateOption},
                                         {"tls-key", required_argument, nullptr, kTlsKeyOption},
                                         {"no-discovery", no_argument, nullptr, kNoDiscoveryOption},
                                         {"onvif", no_argument, nullptr, kOnvifOption},
                                         kMotionLongOptions[0], kMotionLongOptions[1], kMotionLongOptions[2],
                                         kMotionLongOptions[3], kMotionLongOptions[4], kMotionLongOptions[5],
                                         {"mqtt", required_argument, nullptr, kMqttOption},
                                         {"mqtt-credentials", required_argument, nullptr, kMqttCredentialsOption},
                                         {"mqtt-ca", required_argument, nullptr, kMqttCaOption},
                                         {"mqtt-topic", required_argument, nullptr, kMqttTopicOption},
                                         {"on-event", required_argument, nullptr, kOnEventOption},
                                         {"on-event-credentials", required_argument, nullptr, kOnEventCredentialsOption},
                                         {"on-event-exec", required_argument, nullptr, kOnEventExecOption},
                                         {"on-event-exec-timeout", required_argument, nullptr, kOnEventExecTimeoutOption},
                                         {nullptr, 0, nullptr, 0}};
    web::ServerOptions options;
    std::optional<rtsp::RtspOptions> rtspOptions;
    int rtspBitrate = 2000;
    std::optional<record::RecorderOptions> recordOptions;
    record::RecorderOptions recordSettings;
    std::string authFile, user;
    std::string tlsCertificateFile, tlsKeyFile;
    bool userGiven = false;
    std::string recordOptionGiven;  // an option of the recordings', as given
    std::string rollGiven;          // --pre-roll or --post-roll, as given
    bool discovery = true;
    bool onvif = false;
    MotionOptions motionOptions;
    // Events told to an MQTT broker; the options beside --mqtt as given.
    std::optional<events::MqttOptions> mqttOptions;
    std::string mqttCredentialsFile, mqttCaFile, mqttTopic, mqttOptionGiven;
    // Events told outside: a URL posted to, a program run.
    std::optional<events::WebHookOptions> webHookOptions;
    std::string webHookCredentialsFile;
    std::optional<events::EventCommandOptions> eventCommandOptions;
    std::optional<std::chrono::seconds> eventCommandTimeout;
    Options parser("serve", args);
    for (int c; (c = parser.Next("+:", longOptions)) != -1;) {
        switch (c) {
        case 'l': ParseListen("--listen", optarg, options); break;
        case 'H': options.half = true; break;
        case 'q': options.quality = static_cast<int>(ParseNumber(optarg, 1, 100, "quality", "serve")); break;
        case 'm': options.maxClients = ParseNumber(optarg, 1, 1000, "max-clients", "serve"); break;
        case 'p': options.maxPerAddress = ParseNumber(optarg, 1, 2000, "max-per-address", "serve"); break;
        case 'a': authFile = optarg; break;
        case 'v': options.viewOnly = true; break;
        case 'P': options.publicView = true; break;
        case 'o': options.allowOrigin = optarg; break;
        case 'h': options.allowHosts.push_back(optarg); break;
        case 'u': user = optarg; userGiven = true; break;
        case 'V': options.verbose = true; break;
        case 'R': {
            // [HOST:]PORT, loopback when only a port is given.
            web::ServerOptions where;
            ParseListen("--rtsp", optarg, where);
            rtspOptions = rtsp::RtspOptions{};
            rtspOptions->host = where.host;
            rtspOptions->port = where.port;
            break;
        }
        case 'S': options.stunServer = StunUrl(optarg); break;
        case 'B': rtspBitrate = static_cast<int>(ParseNumber(optarg, 100, 50000, "rtsp-bitrate", "serve")); break;
        case 'r':
            recordOptions.emplace();
            recordOptions->dir = optarg;
            break;
        case kSegmentOption:
        case kKeepForOption:
        case kKeepSizeOption:
        case kMinFreeOption:
        case kRecordPausedOption:
            ReadRecordOption(c, optarg, recordSettings, "serve");
            recordOptionGiven = RecordOptionName(c);
            break;
        case kRecordOnOption:
            if (std::strcmp(optarg, "motion") != 0 && std::strcmp(optarg, "always") != 0)
                throw UsageError(std::string("--record-on '") + optarg + "' is neither always nor motion", "serve");
            recordSettings.onMotion = std::strcmp(optarg, "motion") == 0;
            recordOptionGiven = "--record-on";
            break;
        case kPreRollOption:
        case kPostRollOption: {
            const char* name = c == kPreRollOption ? "--pre-roll" : "--post-roll";
            std::chrono::seconds d{};
            try {
                d = record::ParseDuration(optarg);
            } catch (const std::invalid_argument& e) {
                throw UsageError(std::string(name) + " " + e.what(), "serve");
            }
            if (d > std::chrono::minutes(10)) throw UsageError(std::string(name) + " is at most 10m", "serve");
            (c == kPreRollOption ? recordSettings.preRoll : recordSettings.postRoll) = d;
            rollGiven = recordOptionGiven = name;
            break;
        }
        case kTlsCertificateOption: tlsCertificateFile = optarg; break;
        case kTlsKeyOption: tlsKeyFile = optarg; break;
        case kNoDiscoveryOption: discovery = false; break;
        case kOnvifOption: onvif = true; break;
        case kMotionOption:
        case kMotionZoneOption:
        case kMotionMaskOption:
        case kMotionSensitivityOption:
        case kMotionAreaOption:
        case kMotionEndOption: ReadMotionOption(c, optarg, motionOptions); break;
        case kMqttOption:
            mqttOptions.emplace();
            try {
                mqttOptions->broker = events::ParseMqttUrl(optarg);
            } catch (const std::invalid_argument& e) {
                throw UsageError(std::string("--mqtt ") + e.what(), "serve");
            }
            break;
        case kMqttCredentialsOption: mqttCredentialsFile = optarg; mqttOptionGiven = "--mqtt-credentials"; break;
        case kMqttCaOption: mqttCaFile = optarg; mqttOptionGiven = "--mqtt-ca"; break;
        case kMqttTopicOption:
            try {
                events::CheckTopicPrefix(optarg);
            } catch (const std::invalid_argument& e) {
                throw UsageError(std::string("--mqtt-topic ") + e.what(), "serve");
            }
            mqttTopic = optarg;
            mqttOptionGiven = "--mqtt-topic";
            break;
        case kOnEventCredentialsOption: webHookCredentialsFile = optarg; break;
        case kOnEventOption: {
            // @FILE: the URL from a file of its own, since a receiver's URL often holds
            // its secret (a web hook's id) and every local user sees a command line.
            std::string url = optarg;
            if (url.rfind('@', 0) == 0) {
                try {
                    url = events::ReadUrlFile(url.substr(1));
                } catch (const std::runtime_error& e) {
                    throw Failure(std::string("--on-event: ") + e.what());
                }
            }
            if (std::string problem = events::WebHookUrlProblem(url); !problem.empty()) {
                // A refused URL from a file is not repeated: it may hold the secret.
                if (optarg[0] == '@') {
                    const std::string quoted = "'" + events::UrlWithoutCredentials(url) + "'";
                    problem = std::string(optarg) + ": its URL" +
                              (problem.rfind(quoted, 0) == 0 ? problem.substr(quoted.size()) : std::string(" cannot be used"));
                }
                throw UsageError("--on-event " + problem, "serve");
            }
            webHookOptions.emplace();
            webHookOptions->url = url;
            break;
        }
        case kOnEventExecOption:
            eventCommandOptions.emplace();
            try {
                eventCommandOptions->program = events::ResolveProgram(optarg);
            } catch (const std::runtime_error& e) {
                throw UsageError(std::string("--on-event-exec: ") + e.what(), "serve");
            }
            break;
        case kOnEventExecTimeoutOption:
            try {
                eventCommandTimeout = record::ParseDuration(optarg);
            } catch (const std::invalid_argument& e) {
                throw UsageError(std::string("--on-event-exec-timeout ") + e.what(), "serve");
            }
            if (eventCommandTimeout->count() == 0)
                throw UsageError("--on-event-exec-timeout must be at least 1s", "serve");
            break;
        }
    }
    // Options that mean something only beside another: named, both, rather than taken
    // and then doing nothing.
    // A segment for each motion event needs the recordings and the motion detection both.
    if (recordSettings.onMotion && (!recordOptions || !motionOptions.on))
        throw UsageError("--record-on motion needs --record DIR and --motion: it records around what motion detection sees", "serve");
    if (!recordOptionGiven.empty() && !recordOptions)
        throw UsageError(recordOptionGiven + " needs --record DIR: it is about the recordings", "serve");
    if (!rollGiven.empty() && !recordSettings.onMotion)
        throw UsageError(rollGiven + " needs --record-on motion: it is about the segments recorded around motion", "serve");
    // ONVIF's media service hands out the RTSP stream: without it there is nothing to hand.
    if (onvif && !rtspOptions)
        throw UsageError("--onvif needs --rtsp [HOST:]PORT: recorders take the H.264 stream over RTSP", "serve");
    if (!discovery && !onvif) throw UsageError("--no-discovery needs --onvif: it keeps ONVIF's discovery off", "serve");
    CheckMotionOptions(motionOptions);
    if (tlsCertificateFile.empty() != tlsKeyFile.empty())
        throw UsageError("--tls-cert FILE and --tls-key FILE go together: give both or neither", "serve");
    if (!mqttOptionGiven.empty() && !mqttOptions)
        throw UsageError(mqttOptionGiven + " needs --mqtt URL: it is about the MQTT broker", "serve");
    if (!webHookCredentialsFile.empty() && !webHookOptions)
        throw UsageError("--on-event-credentials needs --on-event URL: it is the web hook's sign-in", "serve");
    if (!mqttCaFile.empty() && !mqttOptions->broker.tls)
        throw UsageError("--mqtt-ca is the CA of a TLS broker: give --mqtt mqtts://HOST[:PORT]", "serve");
    if (eventCommandTimeout && !eventCommandOptions)
        throw UsageError("--on-event-exec-timeout needs --on-event-exec PROGRAM: it bounds that program's runs", "serve");
    if (eventCommandTimeout) eventCommandOptions->timeout = *eventCommandTimeout;
    // SIGHUP reloads the TLS pair (and without TLS is only noted): a renewal hook or
    // systemctl reload must not stop the server.
    ReloadOnHangup();
    // Names are resolved here, once: what they stand for decides what is needed, and
    // every address of it is listened on. Loopback means every address is loopback.
    net::Endpoint httpWhere, rtspWhere;
    try {
        httpWhere = net::Resolve(options.host, options.port);
        if (rtspOptions) rtspWhere = net::Resolve(rtspOptions->host, rtspOptions->port);
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    if (recordOptions) {
        const std::string dir = recordOptions->dir;
        *recordOptions = recordSettings;
        recordOptions->dir = dir;
    }
    // --public-view opens the viewing that --auth closes: without it, everything is open
    // already. Off loopback, --auth (with or without it) or --view-only, as before.
    if (options.publicView && authFile.empty())
        throw UsageError("--public-view leaves viewing open beside the credentials of --auth FILE: give both", "serve");
    if (!httpWhere.loopback() && !options.viewOnly && authFile.empty())
        throw UsageError("listening on " + Shown(httpWhere) +
                             " lets the network drive the card: give --auth FILE (lines user:password[:view]) or --view-only",
                         "serve");
    if (userGiven && geteuid() != 0) throw UsageError("--user needs a run as root", "serve");
    // RTSP has no controls: off loopback it needs credentials or the view-only promise.
    if (rtspOptions && !rtspWhere.loopback() && !options.viewOnly && authFile.empty())
        throw UsageError("--rtsp on " + Shown(rtspWhere) +
                             " shows the card to the network: give --auth FILE (RTSP credentials) or --view-only",
                         "serve");

    // Open files: every client holds some (a connection one, RTSP's a few, a WebRTC
    // session its pipeline's sockets; the sessions connecting and playing are as many
    // as the connections, --max-clients and 32), and a program starts with 1,024. The
    // soft limit is raised to what is needed, up to the hard one; fewer clients when
    // even that is too low.
    {
        const auto needed = [&](unsigned clients) {
            const rlim_t places = clients + 32;
            return 64 + places * (1 + webrtc::kDescriptorsPerSession) + (rtspOptions ? places * 4 : 0);
        };
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < needed(options.maxClients)) {
            files.rlim_cur = std::min(needed(options.maxClients), files.rlim_max);
            if (setrlimit(RLIMIT_NOFILE, &files) != 0) getrlimit(RLIMIT_NOFILE, &files);
            unsigned fit = options.maxClients;
            while (fit > 1 && needed(fit) > files.rlim_cur) --fit;
            if (fit < options.maxClients)
                Log("open files: the limit is " + std::to_string(files.rlim_cur) + " (hard), " +
                    std::to_string(needed(options.maxClients)) + " are needed for " + std::to_string(options.maxClients) +
                    " clients: serving " + std::to_string(fit) + " (raise it with ulimit -Hn or LimitNOFILE=)");
            options.maxClients = fit;
        }
    }
    // The port right, the lock and the trace, keeping the capabilities the sockets and
    // the change of user still need; a card that does not answer is served as such
    // (viewers see why, and it is tried again while they watch).
    Session session(global, false, capture::PortRight::kAskNowCallerGivesUp);
    if (!authFile.empty()) {
        try {
            options.credentials = web::ReadCredentialsFile(authFile);
        } catch (const std::exception& e) {
            throw Failure(e.what());
        }
    }
    // The web hook's sign-in, read while the program may still read a file only root may.
    if (!webHookCredentialsFile.empty()) {
        try {
            const events::MqttCredentials signIn =
                events::ReadCredentialsFile(webHookCredentialsFile, "the web hook's credentials file");
            webHookOptions->user = signIn.user;
            webHookOptions->password = signIn.password;
        } catch (const std::exception& e) {
            throw Failure(e.what());
        }
    }
    // The broker's sign-in, read while the program may still read a file only root may.
    if (!mqttCredentialsFile.empty()) {
        try {
            mqttOptions->credentials = events::ReadMqttCredentials(mqttCredentialsFile);
        } catch (const std::exception& e) {
            throw Failure(e.what());
        }
    }
    // The TLS pair, while the program may still read a key only root may read.
    if (!tlsCertificateFile.empty()) {
        try {
            // One object for HTTPS and RTSPS: a reload replaces the pair for both or neither.
            options.tls = std::make_shared<net::TlsCredentials>(net::ReadTlsPair(tlsCertificateFile, tlsKeyFile));
        } catch (const std::exception& e) {
            throw Failure(e.what());
        }
        if (rtspOptions) rtspOptions->tls = options.tls;
    }
    // Every listening socket, HTTP and RTSP, while the program may still take a port
    // below 1024.
    net::ListenSockets httpSockets, rtspSockets;
    try {
        httpSockets = net::ListenSockets::Open(httpWhere);
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    try {
        if (rtspOptions) rtspSockets = net::ListenSockets::Open(rtspWhere);
    } catch (const std::runtime_error& e) {
        throw Failure(std::string("RTSP: ") + e.what());
    }
    // It faces the network: from here on no capability, and not root.
    std::string becameUser;
    {
        Identity identity{geteuid(), getegid(), ""};
        if (geteuid() == 0) identity = UnprivilegedIdentity(user);
        const std::string failed = card::BecomeUnprivileged(identity.uid, identity.gid);
        if (!failed.empty()) throw Failure("cannot give up the program's privileges (" + failed + ")");
        if (!identity.name.empty()) becameUser = identity.name;
    }
    // The event program runs as the user serve now is: it must be able to.
    if (eventCommandOptions && !becameUser.empty() && access(eventCommandOptions->program.c_str(), X_OK) != 0)
        throw Failure("--on-event-exec: " + eventCommandOptions->program + " is not executable by " + becameUser +
                      ", whom serve runs as and runs it as (" + std::strerror(errno) + ")");
    // A reload reads the files again as the user the program now is: say so at once
    // when it cannot, rather than at the renewal.
    if (options.tls) {
        for (const std::string& file : {tlsCertificateFile, tlsKeyFile}) {
            const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                continue;
            }
            const int why = errno;
            const std::string who = becameUser.empty() ? "this user" : becameUser;
            Log("TLS: " + file + " is not readable by " + who + ", whom serve now runs as (" + std::strerror(why) +
                "): SIGHUP will keep the pair in use and only a restart takes a renewed one; to reload without a "
                "restart, run as a user (--user) whose group may read the files (chmod g+r)");
        }
    }
    options.cardPresent = session.present();
    capture::Engine& engine = session.engine();
    try {
        // The server's threads (HTTP, RTSP and GStreamer's, the encoder's) leave the stop
        // signals to the main thread, which sleeps until one comes.
        std::optional<StopSignalsToMainThread> mainThreadOnly(std::in_place);
        // The process's events: sources publish here, the outlets (the page, ONVIF, MQTT,
        // hooks, the recorder) listen.
        events::Bus eventBus;
        options.events = &eventBus;
        // The pictures that began the events: the bus's first listener, so every outlet
        // told of a start finds its picture kept.
        events::Snapshots eventSnapshots(eventBus);
        options.snapshots = &eventSnapshots;
        // One H.264 encoder for every H.264 client (RTSP, WebRTC); idle until one comes.
        // Without x264 the page keeps MJPEG, and --rtsp cannot be served.
        std::unique_ptr<h264::SharedEncoder> encoder;
        try {
            h264::EncoderOptions encoderOptions;
            encoderOptions.bitrateKbps = rtspBitrate;
            encoder = std::make_unique<h264::SharedEncoder>(engine, encoderOptions, Log);
        } catch (const std::runtime_error& e) {
            if (rtspOptions || recordOptions) throw;
            Log(std::string("no H.264 for browsers: ") + e.what());
        }
        options.encoder = encoder.get();
        std::unique_ptr<record::Recorder> recorder;
        if (recordOptions) {
            if (!encoder) throw std::runtime_error("cannot record: no H.264 encoder");
            recordOptions->snapshotOf = [&eventSnapshots](uint64_t id) { return eventSnapshots.Jpeg(id); };
            recordOptions->motionNow = [&eventBus]() -> std::optional<std::pair<uint64_t, std::chrono::steady_clock::time_point>> {
                const events::Bus::Active motion = eventBus.active()[static_cast<size_t>(events::Kind::kMotion)];
                if (!motion.active) return std::nullopt;
                return std::make_pair(motion.started.id, motion.started.steady);
            };
            try {
                recorder = std::make_unique<record::Recorder>(*encoder, *recordOptions, Log);
            } catch (const std::runtime_error& e) {
                // A folder root could write but the user serve now runs as cannot: say
                // who writes, and how to choose.
                const std::string why = e.what();
                if (!becameUser.empty() && (why.find(std::strerror(EACCES)) != std::string::npos ||
                                            why.find(std::strerror(EPERM)) != std::string::npos))
                    throw std::runtime_error(why + " (serve records as the user " + becameUser +
                                             ": give that user the folder, mkdir -p " + recordOptions->dir + " && chown " +
                                             becameUser + " " + recordOptions->dir + ", or run as another with --user NAME)");
                throw;
            }
            options.recorder = recorder.get();
        }
        // Failed sign-ins, over HTTP and RTSP together: the same passwords guessed on
        // either side count once.
        web::FailedAttempts attempts;
        options.attempts = &attempts;
        std::unique_ptr<rtsp::RtspServer> rtspServer;
        if (rtspOptions) {
            // RTSP only views: every user may, viewers and operators; nobody needs to
            // with --public-view.
            if (!options.publicView)
                for (const web::Credentials& c : options.credentials) rtspOptions->credentials.emplace_back(c.user, c.password);
            rtspOptions->mayTry = [&attempts](const std::string& address, const std::string& authorization) {
                return attempts.WaitLeft(net::KeysOf(address), web::ClaimedUser(authorization.c_str()),
                                         web::FailedAttempts::Clock::now()) == web::FailedAttempts::Clock::duration::zero();
            };
            rtspOptions->tried = [&attempts](const std::string& address, const std::string& authorization, bool ok) {
                const net::PeerKeys from = net::KeysOf(address);
                const std::string user = web::ClaimedUser(authorization.c_str());
                if (ok) {
                    attempts.Succeeded(from, user);
                    return;
                }
                const auto now = web::FailedAttempts::Clock::now();
                const int failures = attempts.Failed(from, user, now);
                // Once a wait starts: the waits keep these lines few.
                if (failures >= web::FailedAttempts::kFree)
                    Log("RTSP: " + std::to_string(failures) + " failed sign-ins in a row from " + from.host +
                        ": its next attempt waits " +
                        std::to_string(std::chrono::ceil<std::chrono::seconds>(attempts.WaitLeft(from, user, now)).count()) +
                        " s");
            };
            // Who may connect: the same limits as HTTP's (each outlet counts its own).
            rtspOptions->maxClients = options.maxClients;
            rtspOptions->maxPerAddress = options.maxPerAddress;
            rtspServer = std::make_unique<rtsp::RtspServer>(*encoder, *rtspOptions, Log, std::move(rtspSockets));
            options.rtspUrl = rtspServer->url();
            options.rtspClients = [server = rtspServer.get()] { return server->clients(); };
            const std::string addresses = Shown(rtspWhere).substr(rtspWhere.host.size());
            Log("serving H.264 over RTSP on " + rtspServer->url() + addresses +
                (rtspOptions->credentials.empty() ? "" : " (credentials needed)"));
            if (onvif) {
                onvif::ServiceOptions services;
                services.rtspUrl = rtspServer->url();
                services.https = options.tls != nullptr;
                services.bitrateKbps = rtspBitrate;
                for (size_t i = 0; i < kPictureControls.size(); ++i)
                    services.picture[i] = {kPictureControls[i].low, kPictureControls[i].high};
                char port[8];
                std::snprintf(port, sizeof port, "%03X", session.basePort());
                services.device.model = session.card().Model() ? "frame grabber (card model)" : "frame grabber";
                services.device.firmware = FRAMEGRAB_VERSION;
                services.device.serial = std::string("FG-") + port;
                services.device.hardware = std::string("io-0x") + port;
                options.onvif = services;
            }
        }
        // Events told to a web hook and a program, each from a thread of its own (made
        // before the server, which shows their figures in /state, and ended after it).
        // The snapshots they name are on serve's own address (listening on every
        // address, the machine's name stands for it).
        events::SnapshotLink snapshotLink;
        std::string snapshotHost = options.host;
        if (char name[256] = {}; (snapshotHost == "0.0.0.0" || snapshotHost == "::") && gethostname(name, sizeof name - 1) == 0)
            snapshotHost = name;
        snapshotLink.base = (options.tls ? "https://" : "http://") + net::InUrl(snapshotHost) + ":" + std::to_string(httpSockets.port());
        snapshotLink.kept = [&eventSnapshots](uint64_t id) { return eventSnapshots.Jpeg(id) != nullptr; };
        std::unique_ptr<events::WebHook> webHook;
        if (webHookOptions) {
            webHookOptions->snapshots = snapshotLink;
            webHook = std::make_unique<events::WebHook>(eventBus, *webHookOptions, Log);
            Log("events: posted to " + events::ReceiverOf(webHookOptions->url));
        }
        std::unique_ptr<events::EventCommand> eventCommand;
        if (eventCommandOptions) {
            eventCommandOptions->snapshots = snapshotLink;
            eventCommandOptions->basePort = session.basePort();
            eventCommand = std::make_unique<events::EventCommand>(eventBus, *eventCommandOptions, Log);
            Log("events: running " + eventCommandOptions->program + " KIND PHASE ID for each (at most " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(eventCommandOptions->timeout).count()) +
                " s a run" + (becameUser.empty() ? "" : ", as " + becameUser) + ")");
        }
        if (webHook || eventCommand)
            options.eventOutlets = [hook = webHook.get(), command = eventCommand.get()] {
                nlohmann::json figures = nlohmann::json::object();
                if (hook) {
                    const events::WebHook::Counts c = hook->counts();
                    figures["web_hook"] = {{"delivered", c.delivered}, {"given_up", c.givenUp}, {"dropped", c.dropped}};
                }
                if (command) {
                    const events::EventCommand::Counts c = command->counts();
                    figures["exec"] = {{"runs", c.runs}, {"failed", c.failed}, {"dropped", c.dropped}};
                }
                return figures;
            };
        web::Server server(session.card(), engine, options, std::move(httpSockets), Log);
        // Events to an MQTT broker, with Home Assistant's discovery: connected (and
        // reconnected) from a thread of its own, so a broker away never holds serve up.
        std::unique_ptr<events::MqttPublisher> mqtt;
        if (mqttOptions) {
            char port[8];
            std::snprintf(port, sizeof port, "%03X", session.basePort());
            mqttOptions->device.serial = std::string("FG-") + port;
            mqttOptions->device.model = session.card().Model() ? "frame grabber (card model)" : "frame grabber";
            mqttOptions->device.version = FRAMEGRAB_VERSION;
            mqttOptions->prefix = mqttTopic.empty() ? events::DefaultTopicPrefix(mqttOptions->device.serial) : mqttTopic;
            mqttOptions->caFile = mqttCaFile;
            mqttOptions->fps = [&engine] { return engine.health().state().fps; };
            if (recorder) mqttOptions->recording = [r = recorder.get()] { return r->state().writing; };
            mqttOptions->snapshot = [&eventSnapshots](uint64_t id) { return eventSnapshots.Jpeg(id); };
            try {
                mqtt = std::make_unique<events::MqttPublisher>(eventBus, *mqttOptions, Log);
            } catch (const std::runtime_error& e) {
                throw std::runtime_error(e.what() + (becameUser.empty() ? std::string() : " (serve runs as " + becameUser + ")"));
            }
            Log("MQTT: publishing to " + mqttOptions->broker.url() + " under " + mqttOptions->prefix + "/");
        }
        // --record-on motion: the motion events to the recorder, which only queues them.
        std::unique_ptr<events::Bus::Subscription> recordingOnMotion;
        if (recorder && recordOptions->onMotion)
            recordingOnMotion = eventBus.Subscribe([r = recorder.get()](const events::Event& e) {
                if (e.kind != events::Kind::kMotion) return;
                if (e.start) r->MotionBegan(e.id, e.steady);
                else r->MotionEnded(e.id, e.steady);
            });
        // The sources, once every outlet listens: motion on the engine's frames, the
        // card's health, the recorder's trouble, the sign-ins slowed down.
        auto eventSources = std::make_unique<EventSources>(
            EventSources::Parts{engine, eventBus, &eventSnapshots, recorder.get(), &attempts, options.quality,
                                // Only while events go out: with nobody watching and no
                                // outlet of events, the card stays idle.
                                mqtt || webHook || eventCommand
                                    ? std::function<std::optional<uint8_t>()>([&server] { return server.RecentDecoderStatus(); })
                                    : nullptr},
            motionOptions);
        std::unique_ptr<onvif::DiscoveryResponder> discoveryResponder;
        if (options.onvif && discovery) discoveryResponder = StartDiscovery(options, httpWhere, server.port(), session.basePort());
        char base[8];
        std::snprintf(base, sizeof base, "%03X", session.basePort());
        if (!options.cardPresent) Log(std::string("no card answers at 0x") + base + "; viewers see why until one does");
        if (options.tls) Log("TLS: " + options.tls->summary());
        Log(std::string("serving the card at 0x") + base + (options.tls ? " on https://" : " on http://") + net::InUrl(options.host) + ":" +
            std::to_string(server.port()) + "/" + Shown(httpWhere).substr(httpWhere.host.size()) +
            Access(options) +
            (becameUser.empty() ? "" : " as " + becameUser));
        if (options.onvif)
            Log("ONVIF (device, media, imaging and event services) at /onvif/device_service" +
                std::string(options.credentials.empty() || options.publicView ? "" : " (WS-UsernameToken or HTTP Digest)"));
        mainThreadOnly.reset();
        while (!StopRequested()) {
            SleepUnlessStopped(3600);
            if (!TakeReloadRequest() || StopRequested()) continue;
            if (!options.tls) {
                Log("SIGHUP: nothing to reload (no --tls-cert); still serving");
                continue;
            }
            // New connections get the new pair; those open keep theirs. A bad pair
            // leaves the one in use.
            try {
                options.tls->Replace(net::ReadTlsPair(tlsCertificateFile, tlsKeyFile));
                Log("SIGHUP: reloaded the TLS pair (" + options.tls->summary() + "): new connections get it, over HTTPS" +
                    (rtspServer ? " and RTSPS" : ""));
            } catch (const std::exception& e) {
                Log(std::string("SIGHUP: the TLS pair in use stays: ") + e.what() + " (in use: " + options.tls->summary() + ")");
            }
        }
        Log("stopping: closing every client");
        eventSources.reset();  // no event begins or ends from here on
        mqtt.reset();  // "offline" told to the broker
        discoveryResponder.reset();  // Bye first: recorders forget the server before it goes
        server.Stop();
        eventCommand.reset();  // a run under way is killed
        webHook.reset();
        rtspServer.reset();
        recordingOnMotion.reset();
        recorder.reset();  // the segment being written is closed whole
        encoder.reset();
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    return kDone;
}

}  // namespace ctl
