/*
 * Turns words of the framegrab-ctl command line into checked numbers and supplies the tool's help
 * texts. The number parsers leave the reading to functions in namespace card and report a refusal
 * as a UsageError that carries the command it arose in. The help texts are constant templates with
 * marks such as @RANGES@ in them; HelpText picks one by command name and passes it through
 * WithDecoderNumbers, which fills the marks from the decoder vocabulary. Marked numbers therefore
 * follow the vocabulary, while numbers typed straight into a template must be kept in step by
 * hand. The functions here change no shared state, so calls need no particular order.
 */
#include "ctl/cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "decoder/vocabulary.h"
#include "framegrab_version.h"

namespace ctl {

// Adds only the translation of errors to card::ParseNumberText: low, high, what and form are
// handed on unchanged, and nothing is checked here a second time. Which spellings pass, and how
// the bounds are applied, is therefore decided there. The command name plays no part in the
// parsing and is used only when an error is reported.
unsigned ParseNumber(const std::string& text, unsigned low, unsigned high, const std::string& what,
                     const std::string& command, card::NumberForm form)
{
    // Only std::invalid_argument and types derived from it are translated. Any other exception,
    // std::out_of_range for example, is no relative of it below std::logic_error and leaves this
    // function unchanged, so a caller that catches UsageError alone would not see it.
    try {
        // The cast makes the conversion to unsigned explicit. It keeps the value as long as the
        // result lies within low to high, since both bounds are unsigned themselves.
        return static_cast<unsigned>(card::ParseNumberText(text, low, high, what, form));
    } catch (const std::invalid_argument& e) {
        // The parser's own message becomes the message of the UsageError, so the wording of a
        // refusal is changed in ParseNumberText and not here. The command is added at this point
        // because the parser is never given it.
        throw UsageError(e.what(), command);
    }
}

// Reads a length of time in seconds, fractions included, so "0.5" gives half a second. Unlike
// ParseNumber, it builds the message itself: ReadFractionText reports failure through its return
// value and supplies no text to pass on. The word as typed is quoted in the message.
double ParseSeconds(const std::string& text, const std::string& command)
{
    // Filled in by ReadFractionText on success. The starting 0 is not a default interval: when the
    // reading fails the function throws, and this value is never returned.
    double value = 0;
    // The order of the two tests matters: the limit is compared only after the reading has
    // succeeded, so a value left over from a failed reading is never judged. The limit itself is
    // still accepted: 10000000 seconds, a little under 116 days, passes, and 10000001 is refused.
    // Both refusals give the same message.
    if (!card::ReadFractionText(text, value) || value > 1e7)
        throw UsageError("interval '" + text + "' is not a number of seconds (fractions allowed: 0.5)", command);
    // Still in seconds and still fractional; a caller that needs another unit has to convert it
    // and do its own rounding.
    return value;
}

namespace {

// Template of the general help, not to be shown as it stands: @RANGES@ and @SUBS@ are filled in by
// WithDecoderNumbers. The neighbouring literals are joined into one string without anything
// between them, so a line breaks only where its own \n stands. The command list here is written
// out separately from kCommandHelp, so a new command or option has to be entered in both, or one
// of the two help texts will lack it.
const char* const kToolHelp =
    "Usage: framegrab-ctl [OPTIONS] COMMAND [ARGS] [OPTIONS]\n"
    "Drives the frame-grabber card at I/O port 0x320 from a shell: decoder controls,\n"
    "registers, snapshots and raw frames for other programs.\n"
    "\n"
    "Options:\n"
    "  --card ports|sim   the real card (default) or the card model; beats FRAMEGRAB_CARD\n"
    "  --trace FILE       log every port access to FILE; beats FRAMEGRAB_PORT_TRACE\n"
    "  --base-port PORT   the card's base port as jumpered (default 0x320; 0x300, ...)\n"
    "  -h, --help         this text; COMMAND --help tells about one command\n"
    "  --version          the version\n"
    "\n"
    "Commands:\n"
    "  status                          card present?, decoder status, selected input\n"
    "  init                            the decoder's 18 start-up register writes\n"
    "  input 1|2|3|4|svideo|svideo-off select the decoder's input\n"
    "  set brightness|contrast|saturation VALUE    a picture control:\n"
    "                      @RANGES@\n"
    "  get brightness|contrast|saturation|input    one control as the decoder holds it\n"
    "  list                            the controls with their ranges and values\n"
    "  reg get SUB | reg set SUB VALUE | reg dump  decoder registers @SUBS@\n"
    "  snap [-n COUNT] [-i SECONDS] [--half] [-o PATTERN] [--exec CMD]\n"
    "       [--input IN] [--set NAME=VALUE]...  save frames as BMP, JPEG or PNG files\n"
    "  stream [-n COUNT] [--half] [--input IN] [--set NAME=VALUE]...\n"
    "                                  raw frames to standard output\n"
    "  serve [--listen [HOST:]PORT] [--half] [--quality Q] [--max-clients N]\n"
    "        [--auth FILE] [--public-view] [--view-only] [--allow-origin ORIGIN]\n"
    "        [--allow-host NAME] [--max-per-address N] [--user NAME] [--verbose]\n"
    "        [--rtsp [HOST:]PORT] [--rtsp-bitrate KBPS] [--record DIR ...]\n"
    "        [--stun URL] [--onvif] [--motion ...] [--mqtt URL ...]\n"
    "        [--on-event URL ...] [--on-event-exec PROGRAM ...]\n"
    "                                  the card in a browser (WebRTC or MJPEG,\n"
    "                                  snapshots, controls), RTSP, recordings,\n"
    "                                  ONVIF, events\n"
    "  camera [--name NAME] [--half] [--input IN] [--set NAME=VALUE]...\n"
    "                                  the card as a PipeWire camera (browsers, calls, OBS)\n"
    "  record DIR [--segment D] [--keep-for D] [--keep-size S] [--min-free S]\n"
    "             [--until TIME | --for D] [--bitrate KBPS] [--input IN] [--set NAME=VALUE]...\n"
    "                                  H.264 into MP4 segments in DIR\n"
    "\n"
    "Opening the card writes no decoder register: the decoder keeps its settings between\n"
    "programs (the card model starts from its power-on state in every run, so give snap\n"
    "and stream their --input and --set). The options may come after the command too.\n"
    "\n"
    "Environment: FRAMEGRAB_CARD, FRAMEGRAB_PORT_TRACE, FRAMEGRAB_SIM_SOURCE,\n"
    "FRAMEGRAB_SIM_BUS, FRAMEGRAB_SIM_FAULT, FRAMEGRAB_SIM_SEED, FRAMEGRAB_SIM_MOTION,\n"
    "FRAMEGRAB_LOCK_DIR\n"
    "(see the framegrab-ctl(1) manual page).\n"
    "\n"
    "Exit status: 0 done, 1 the card or a file failed, 2 the command line was wrong.\n";

// Ties a command's name to its help template. Both pointers refer to string literals, which live
// as long as the program, so there is nothing to free and the table needs no setting up at run
// time.
struct CommandHelp {
    // The bare command word, without the tool's name or any argument. HelpText compares it whole
    // and with regard to case, so "reg" is found but "Reg" and "reg get" are not.
    const char* command;
    // May hold marks in the form @NAME@, which have to be listed in WithDecoderNumbers to be
    // replaced. It may also hold percent signs, as the file name patterns of snap do, so it must
    // be treated as plain text and never as a printf format.
    const char* text;
};
// The entries stand in the same order as the command list in kToolHelp, which helps when comparing
// the two; the search itself depends on the order only if a name occurs twice, when the first
// entry wins. Numbers without a mark stay exactly as typed: register 0x02 in the input text, or
// min=0 max=255 default=128 in the sample line of list, do not follow a change in the vocabulary.
// Filled-in values are not wrapped again, so a line with a mark needs room for the longer text.
const CommandHelp kCommandHelp[] = {
    {"status",
     "Usage: framegrab-ctl status\n"
     "Says whether a card answers at 0x320, reads the decoder's status register (0x1F)\n"
     "and decodes it (signal, 50 Hz fields, colour), names the selected input and\n"
     "gives brightness, contrast and saturation as the decoder holds them.\n"
     "Exit status 1 when no card answers.\n"},
    {"init",
     "Usage: framegrab-ctl init\n"
     "Writes the decoder's 18 start-up registers, as the window's \"Init. dekodera\":\n"
     "composite input 1, natural brightness, contrast and saturation.\n"},
    {"input",
     "Usage: framegrab-ctl input 1|2|3|4|svideo|svideo-off\n"
     "1-4: composite input 1-4 (register 0x02 = @COMPOSITES@), as the window's INPUT KAN\n"
     "buttons; the chroma register is left as it is.\n"
     "svideo: the S-video input (@SVIDEO@), as the S-VIDEO box ticked.\n"
     "svideo-off: back from S-video to composite input 1 (@SVIDEO_OFF@), as\n"
     "the box cleared. Leave S-video this way before choosing another composite input.\n"},
    {"set",
     "Usage: framegrab-ctl set brightness|contrast|saturation VALUE\n"
     "Writes a picture control (registers @CONTROL_REGS@), VALUE in the decoder's range\n"
     "(@RANGES@) in decimal or 0x hex, as the\n"
     "window's scroll bars.\n"
     "Natural: @NATURAL@.\n"},
    {"get",
     "Usage: framegrab-ctl get brightness|contrast|saturation|input\n"
     "Prints one control as the decoder holds it: \"brightness: 128\", \"input: 3\".\n"},
    {"list",
     "Usage: framegrab-ctl list\n"
     "The controls, their registers, ranges, start-up defaults and values now:\n"
     "  brightness 0x0a (int)  : min=0 max=255 step=1 default=128 value=128\n"},
    {"reg",
     "Usage: framegrab-ctl reg get SUB\n"
     "       framegrab-ctl reg set SUB VALUE\n"
     "       framegrab-ctl reg dump\n"
     "get: prints one decoder register's value alone, as 0xVV.\n"
     "set: writes VALUE (@VALUES@) into register SUB (@SUBS@); decimal or 0x hex.\n"
     "     A read-only register (0x1F, the status) is written all the same, and the\n"
     "     write is said to have no effect.\n"
     "dump: all 32 registers, one line each: \"0x0A: 0x80\".\n"},
    {"snap",
     "Usage: framegrab-ctl snap [-n COUNT] [-i SECONDS] [--half] [-o PATTERN] [--exec CMD]\n"
     "                          [--input IN] [--set NAME=VALUE]...\n"
     "Captures COUNT frames (default 1) and saves each to a file named by PATTERN\n"
     "(default frame-%04d.png). The extension chooses the format: .bmp (16-bit 5-6-5, as\n"
     "the window's SAVE), .jpg or .jpeg (quality 90, as SAVE JPG), .png (lossless).\n"
     "In PATTERN, %d, %4d or %04d is the frame number (from 1), %t the capture time\n"
     "(20261216-134502-250, local time) and %% a percent sign. With COUNT > 1 a frame\n"
     "number is required. An existing file is replaced only by a whole new one.\n"
     "\n"
     "  -n, --count COUNT       frames to save (default 1)\n"
     "  -i, --interval SECONDS  one frame every SECONDS, fractions allowed (default: back\n"
     "                          to back); a frame that misses its time is skipped and\n"
     "                          the next comes at its own time\n"
     "      --half              build each picture from the even rows only\n"
     "  -o, --output PATTERN    file names\n"
     "      --exec CMD          run the shell command CMD after each saved frame; the\n"
     "                          file's name is its $1: --exec 'cp -t /srv/lapse \"$1\"'\n"
     "      --input IN          select input IN (1-4, svideo) before the first frame (out\n"
     "                          of S-video first, if another program left it there)\n"
     "      --set NAME=VALUE    set brightness, contrast or saturation first (repeatable)\n"
     "\n"
     "Ctrl+C ends the series after the frame in progress; every file written is whole.\n"
     "With COUNT > 1 on a terminal, one line shows the progress.\n"},
    {"stream",
     "Usage: framegrab-ctl stream [-n COUNT] [--half] [--input IN] [--set NAME=VALUE]...\n"
     "Writes raw frames to standard output for other programs: 720 x 570 pixels,\n"
     "RGB 5-6-5 little-endian, top row first, 820,800 bytes a frame, nothing else.\n"
     "Without -n it runs until Ctrl+C or until the reader goes away (both end it with\n"
     "status 0 after the frame in progress).\n"
     "\n"
     "  framegrab-ctl stream -n 100 | ffmpeg -use_wallclock_as_timestamps 1 \\\n"
     "      -f rawvideo -pixel_format rgb565le -video_size 720x570 -i - -fps_mode vfr out.mkv\n"
     "(each frame stamped when it arrives: the card's true pace, not a nominal 25)\n"
     "\n"
     "  -n, --count COUNT   frames to write (default: no end)\n"
     "      --half          build each picture from the even rows only\n"
     "      --input IN      select input IN (1-4, svideo) before the first frame (out of\n"
     "                      S-video first, if another program left it there)\n"
     "      --set NAME=VALUE  set brightness, contrast or saturation first (repeatable)\n"},
    {"serve",
     "Usage: framegrab-ctl serve [--listen [HOST:]PORT] [--half] [--quality Q] [--max-clients N]\n"
     "                           [--auth FILE] [--public-view] [--view-only]\n"
     "                           [--allow-origin ORIGIN] [--allow-host NAME]...\n"
     "                           [--max-per-address N]\n"
     "                           [--user NAME] [--verbose] [--rtsp [HOST:]PORT]\n"
     "                           [--rtsp-bitrate KBPS] [--record DIR] [--segment D]\n"
     "                           [--keep-for D] [--keep-size S] [--min-free S]\n"
     "                           [--record-paused] [--record-on always|motion\n"
     "                           [--pre-roll D] [--post-roll D]]\n"
     "                           [--tls-cert FILE --tls-key FILE]\n"
     "                           [--stun URL] [--onvif] [--no-discovery]\n"
     "                           [--mqtt URL [--mqtt-credentials FILE] [--mqtt-ca FILE]\n"
     "                           [--mqtt-topic PREFIX]]\n"
     "                           [--motion [--motion-zone X,Y,W,H]... [--motion-mask FILE]\n"
     "                           [--motion-sensitivity N] [--motion-area PERCENT]\n"
     "                           [--motion-end D]]\n"
     "                           [--on-event URL [--on-event-credentials FILE]]\n"
     "                           [--on-event-exec PROGRAM\n"
     "                           [--on-event-exec-timeout D]]\n"
     "Serves the card over HTTP until Ctrl+C or SIGTERM: one capture and one JPEG per\n"
     "frame, whatever the number of viewers; the card is idle while nobody watches.\n"
     "  GET  /                     the page: live picture, input, picture controls,\n"
     "                             register panel, snapshots, status\n"
     "  GET  /stream, /?action=stream        Motion-JPEG (multipart/x-mixed-replace)\n"
     "  GET  /snapshot.jpg, /snapshot, /?action=snapshot   the newest frame while\n"
     "                             streaming, else a new one (SAVE JPG's bytes)\n"
     "  GET  /snapshot.png|bmp     lossless, SAVE's bytes\n"
     "  GET  /state                JSON: card, decoder, status, fps, viewers, faults\n"
     "  GET  /metrics              Prometheus' text: frames, failures, times, clients\n"
     "  GET  /events/ID/snapshot.jpg   the picture that began motion event ID (the\n"
     "                             last 40 kept)\n"
     "  POST /control              JSON: input, brightness, contrast, saturation, half\n"
     "  GET  /register?sub=N, POST /register {\"sub\": N, \"value\": V}\n"
     "  POST /whep                 WebRTC (WHEP): an SDP offer (application/sdp)\n"
     "                             in; 201, the answer (every candidate in it) and\n"
     "                             its Location out. H.264, the encoder of RTSP\n"
     "  DELETE /whep/ID            ends that WebRTC session\n"
     "While the card fails, viewers get a picture saying why, about once a second.\n"
     "Without the card (or on a machine that grants no port access): the card model,\n"
     "  framegrab-ctl --card sim serve ...\n"
     "\n"
     "  --listen [HOST:]PORT  where to listen (default 127.0.0.1:8080; [::1]:8080; a port\n"
     "                        alone: 127.0.0.1); a name (localhost) at every address\n"
     "                        it stands for\n"
     "  --half                build each picture from the even rows only\n"
     "  --quality Q           JPEG quality of the stream, 1-100 (default 90)\n"
     "  --max-clients N       at most N viewers at once (default 100); 32 more\n"
     "                        connections stay for the page, the state and the controls\n"
     "  --max-per-address N   connections from one address (default: half of all)\n"
     "  --auth FILE           lines user:password (an operator: views and controls) or\n"
     "                        user:password:view (a viewer); not readable by others.\n"
     "                        Every endpoint then needs credentials, RTSP too (HTTP\n"
     "                        Digest or Basic); 5 failed sign-ins in a row from one\n"
     "                        address make it wait (429), 1 s doubling to 60 s.\n"
     "                        Required off loopback unless --view-only\n"
     "  --public-view         with --auth: viewing (page, streams, snapshots, state,\n"
     "                        RTSP) needs no credentials, the controls still do\n"
     "  --view-only           stream, snapshots and state only: no control\n"
     "  --allow-origin ORIGIN a web site (http://host:port) also allowed to use the\n"
     "                        controls from a browser (CORS); none by default\n"
     "  --allow-host NAME     a host name the server answers to besides its address,\n"
     "                        localhost, 127.0.0.1 and [::1] (a name in the machine's\n"
     "                        DNS, a TLS proxy's); others are refused (DNS rebinding)\n"
     "  --user NAME           started as root: the user to run as once the ports, the\n"
     "                        lock and the sockets are open (default: the user who ran\n"
     "                        sudo, else nobody)\n"
     "  --verbose             a log line for every request\n"
     "  --rtsp [HOST:]PORT    also H.264 over RTSP at rtsp://HOST:PORT/card (a port alone:\n"
     "                        127.0.0.1; a name: every address of it) from the same\n"
     "                        capture: VLC, ffmpeg, rtspsrc,\n"
     "                        NVRs; off loopback it needs --auth (RTSP Digest or Basic,\n"
     "                        every user) or --view-only\n"
     "  --rtsp-bitrate KBPS   the H.264 rate cap (default 2000)\n"
     "  --onvif               with --rtsp: ONVIF device, media, imaging and event\n"
     "                        services (Profile S) at POST /onvif/device_service, for\n"
     "                        recorders and home automation; with --auth, signed by\n"
     "                        WS-UsernameToken digest or HTTP Digest (any user reads,\n"
     "                        operators set the picture controls)\n"
     "  --stun URL            a STUN server (stun:HOST[:PORT]) for a server-reflexive\n"
     "                        WebRTC candidate besides the host candidates of the\n"
     "                        addresses listened on (behind NAT); none by default\n"
     "  --no-discovery        with --onvif: stay silent on WS-Discovery (by default, off\n"
     "                        loopback, serve answers recorders' probes on UDP 3702 on\n"
     "                        the interfaces it listens on, with Hello at start and Bye\n"
     "                        at stop)\n"
     "  --on-event URL        POST each event's start and end as JSON to URL\n"
     "                        (http:// or https://, checked with the system's CAs;\n"
     "                        @FILE: the URL from a file others may not read, as a\n"
     "                        receiver's id or token in it is a secret; the log names\n"
     "                        the receiver's scheme, host and port alone):\n"
     "                        {\"kind\":\"motion\",\"phase\":\"start\",\"id\":3,\n"
     "                        \"time\":\"2027-01-01T03:04:05.678Z\",\"detail\":...,\n"
     "                        \"snapshot\":\"http://HOST:PORT/events/3/snapshot.jpg\"}\n"
     "                        (detail and snapshot when there is one). 5 s a try; a\n"
     "                        failure that may pass (no answer, 5xx, 429) is tried 3\n"
     "                        times more, 1 s, 2 s, 4 s apart, then given up and\n"
     "                        counted; redirects are not followed; at most 100 events\n"
     "                        wait, the oldest dropped and counted\n"
     "  --on-event-credentials FILE  the receiver's sign-in, one line USER:PASSWORD in\n"
     "                        a file others may not read, sent as Basic (a user or\n"
     "                        password in the URL is refused: ps shows it to all)\n"     "  --on-event-exec PROGRAM  run PROGRAM KIND PHASE ID for each event's start and\n"
     "                        end (never through a shell), one run at a time, with\n"
     "                        FRAMEGRAB_EVENT_KIND, _PHASE, _ID, _TIME, _DETAIL and\n"
     "                        _SNAPSHOT (the URL, or empty) in its environment; its\n"
     "                        output goes to the log. It runs as the user serve runs\n"
     "                        as (nobody when started as root, see --user): that user\n"
     "                        must be able to run it. An absolute path, or a name on\n"
     "                        PATH; at most 32 events wait\n"
     "  --on-event-exec-timeout D  a run longer than D is killed with what it started\n"
     "                        (default 30s)\n"
     "  --record DIR          record the H.264 (the same encode) into MP4 segments in DIR\n"
     "                        (made if missing; writable by the user serve runs as):\n"
     "                        GET /recordings lists them, GET /recordings/NAME plays one,\n"
     "                        POST /record {\"record\": true|false} starts and stops\n"
     "  --segment D           a segment's length (default 10m; 90s, 10m, 2h)\n"
     "  --keep-for D          delete segments older than D (30d); default: kept\n"
     "  --keep-size S         keep at most S of segments (500M, 20G); default: no cap\n"
     "  --min-free S          keep S free for serve's user (default 5 % of what it may\n"
     "                        have); the oldest segments go first, only as many as\n"
     "                        bring it back, then recording waits for room\n"
     "  --record-paused       start with recording stopped (POST /record starts it)\n"
     "  --record-on motion    a segment per motion event (needs --motion), from\n"
     "                        --pre-roll D before it began (default 5s) to --post-roll\n"
     "                        D after it ended (default 5s; a motion in it goes on in\n"
     "                        the same segment), its picture beside it as NAME.jpg;\n"
     "                        --record-on always (the default) records all the time\n"
     "  --motion              motion detection on the frames served (the card then\n"
     "                        captures all the time): a motion event begins within 2\n"
     "                        frames of the change; also no-signal when the picture is\n"
     "                        noise. The card going offline, the recorder's disk\n"
     "                        trouble and sign-ins slowed down are events without it.\n"
     "                        Events: in /state, /metrics and the log, one line each\n"
     "  --motion-zone X,Y,W,H  watch only this rectangle of the 720x570 picture\n"
     "                        (repeatable; default: the whole picture)\n"
     "  --motion-mask FILE    watch the light parts of this picture (BMP, JPEG or PNG,\n"
     "                        scaled to the frame), besides any zones\n"
     "  --motion-sensitivity N  1-100 (default 50): how faint a change counts\n"
     "  --motion-area PERCENT the least share of the watched picture that must change\n"
     "                        (default 2)\n"
     "  --motion-end D        motion ends after D without change (default 5s; 500ms,\n"
     "                        5s, 2m)\n"
     "  --mqtt URL            events to an MQTT broker, mqtt://HOST[:PORT] (1883) or\n"
     "                        mqtts://HOST[:PORT] (TLS, 8883), with Home Assistant's\n"
     "                        discovery (homeassistant/...): retained PREFIX/motion,\n"
     "                        PREFIX/online (ON/OFF), PREFIX/fps, PREFIX/recording,\n"
     "                        PREFIX/availability (online/offline, also the last will)\n"
     "                        and PREFIX/snapshot (a JPEG at each motion start); a broker\n"
     "                        away is tried again, the pause doubling up to 30 s\n"
     "  --mqtt-credentials FILE  one line user:password for the broker, not readable by\n"
     "                        others; read before root is given up\n"
     "  --mqtt-ca FILE        with mqtts://: the broker's CA (PEM; default: the system's\n"
     "                        CAs), read at each connection as the user serve runs as\n"
     "  --mqtt-topic PREFIX   the topics' prefix (default framegrab/FG-320, the card's\n"
     "                        serial as ONVIF gives it)\n"
     "  --tls-cert FILE       with --tls-key: HTTPS on the HTTP port and RTSPS on the RTSP\n"
     "  --tls-key FILE        port; a PEM certificate (its chain after it) and its key,\n"
     "                        not readable by others; read before root is given up.\n"
     "                        Plain HTTP on that port gets a 400 saying to use https://\n"
     "SIGHUP reloads the TLS pair (connections open keep theirs; a bad pair is logged\n"
     "and the old one stays); without TLS it is only noted. SIGINT and SIGTERM stop.\n"},
    {"camera",
     "Usage: framegrab-ctl camera [--name NAME] [--half] [--input IN] [--set NAME=VALUE]...\n"
     "Publishes the card as a camera in the user's PipeWire session until Ctrl+C or\n"
     "SIGTERM: a node \"Frame grabber at 0x320\" (media.class Video/Source, role Camera)\n"
     "that browsers, video calls, OBS (\"Camera (PipeWire)\") and pipewiresrc find. It\n"
     "offers 720x570 at 25/1 in I420, NV12, YUY2, RGB, BGRx and the card's own RGB16;\n"
     "the card captures only while a program streams, and the frames pace the graph.\n"
     "While the card fails, the pictures say why, about once a second.\n"
     "\n"
     "  --name NAME           the node's name (default framegrab): pipewiresrc\n"
     "                        target-object=NAME\n"
     "  --half                build each picture from the even rows only\n"
     "  --input IN, --set NAME=VALUE   decoder settings written before it starts\n"
     "A user service runs it: systemctl --user enable --now framegrab-camera\n"},
    {"record",
     "Usage: framegrab-ctl record DIR [--segment D] [--keep-for D] [--keep-size S]\n"
     "                            [--min-free S] [--until TIME | --for D] [--bitrate KBPS]\n"
     "                            [--input IN] [--set NAME=VALUE]...\n"
     "Records the card's H.264 into DIR until Ctrl+C, SIGTERM, --until or --for: MP4\n"
     "segments named by their start in UTC (2026-12-16T21-34-40Z.mp4), fragmented, each\n"
     "fragment on the disk once whole, so that a kill or a power cut loses at most the\n"
     "last second. A full disk closes the segment whole; recording resumes when there is\n"
     "room. Only segments the recorder made (listed in DIR/.framegrab-recordings) are\n"
     "ever deleted.\n"
     "\n"
     "  --segment D           a segment's length (default 10m; 90s, 10m, 2h)\n"
     "  --keep-for D          delete segments older than D (30d); default: kept\n"
     "  --keep-size S         keep at most S of segments (500M, 20G); default: no cap\n"
     "  --min-free S          keep S free for this user (default 5 % of what it may have)\n"
     "  --until TIME          stop at TIME: HH:MM[:SS], the next such local time (within\n"
     "                        24 h), or YYYY-MM-DDTHH:MM[:SS] (a blank for the T too;\n"
     "                        local; with Z, UTC)\n"
     "  --for D               stop after D (90s, 10m, 2h)\n"
     "  --bitrate KBPS        the H.264 rate cap (default 2000)\n"
     "  --input IN, --set NAME=VALUE   decoder settings written before it starts\n"},
};

// Writes a register number or value in the form the help uses: at least two digits, in capitals,
// so 5 becomes 0x05 and 31 becomes 0x1F. Two is the least width, not a limit: 0x320 keeps its
// three digits.
std::string Hex(unsigned value)
{
    // Room for "0x", five digits and the closing null. A register value of one byte needs five
    // characters in all, null included. snprintf never writes past the size given, so a number
    // above 0xFFFFF would lose its last digits instead of overrunning the array.
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    // The return type makes a std::string from the array, so the caller gets its own copy and no
    // pointer to a local array that is about to go.
    return text;
}

// "brightness 0-255, contrast and saturation 0-127": neighbours with one range together.
std::string ControlRanges()
{
    // Also tells whether a group has been written yet, as it stays empty until the first one. With
    // no picture controls at all it is returned empty.
    std::string text;
    // One turn handles one group of neighbours, not one control, so the header has no step and the
    // last line of the body moves i on. Controls with equal ranges but another control between
    // them are not brought together; the order in kPictureControls decides how short the text
    // gets.
    for (size_t i = 0; i < kPictureControls.size();) {
        // Starting one past i puts at least one control into a group. That guarantees progress, as
        // i is later set to end.
        size_t end = i + 1;
        // end is tested against the size first, so the element behind the last control is never
        // read. Both bounds must match those of the group's first control: with ranges 0-255,
        // 0-127 and 0-127, the first group ends at 1 and the second runs from 1 to 3.
        while (end < kPictureControls.size() && kPictureControls[end].low == kPictureControls[i].low &&
               kPictureControls[end].high == kPictureControls[i].high)
            ++end;
        // Separates groups, not names. It has to come before the names are added, since afterwards
        // the text is no longer empty and the first group would get a comma too.
        text += text.empty() ? "" : ", ";
        // The separator depends on the place in the group: nothing before the first name, " and "
        // before the last, a comma between. The test for the first comes first, so a group of one
        // gets no " and ". Three names a, b and c give "a, b and c"; the two from 1 to 3 give
        // "contrast and saturation". The std::string around the separator makes the + a joining of
        // text.
        for (size_t k = i; k < end; ++k) text += std::string(k == i ? "" : k + 1 == end ? " and " : ", ") + kPictureControls[k].name;
        text += ' ';
        // The conversion is needed: adding an integer to a std::string with += compiles, but
        // appends the one character with that code and not its digits.
        text += std::to_string(kPictureControls[i].low);
        text += '-';
        text += std::to_string(kPictureControls[i].high);
        // Jumps over the whole group just written. Moving on by one instead would name the later
        // members of a group again.
        i = end;
    }
    return text;
}

// The help texts with the decoder's numbers, as the vocabulary gives them.
std::string WithDecoderNumbers(std::string text)
{
    // Both lists are built in one pass over the same table, so the start values and the register
    // numbers in the set help come out in the same order of controls.
    std::string natural, registers;
    for (const PictureControl& c : kPictureControls) {
        // The brackets around the choice of separator are essential. Without them the + would bind
        // more tightly, the name and number would belong to the ", " branch alone, and the list
        // would stay empty for good, because the first control would add nothing. With them, a
        // control named brightness with start value 128 gives "brightness 128", and the next one
        // follows after a comma.
        natural += (natural.empty() ? "" : ", ") + std::string(c.name) + " " + std::to_string(c.startValue);
        registers += (registers.empty() ? "" : ", ") + Hex(c.subAddress);
    }
    // Each entry pairs a mark with its finished text, and a new mark in a template needs an entry
    // here. Register numbers appear in hex, the range of values for @VALUES@ in decimal.
    // @COMPOSITES@ is written as a span from entry 0 to entry 3 of kDecoderInputs, so it holds
    // only while those four are composite inputs 1 to 4 with register values that follow one
    // another. @SVIDEO@ and @SVIDEO_OFF@ give two register settings each, input first and then
    // chroma, in the form "register = value, register = value".
    const std::pair<std::string, std::string> values[] = {
        {"@RANGES@", ControlRanges()},
        {"@NATURAL@", natural},
        {"@CONTROL_REGS@", registers},
        {"@SUBS@", Hex(kRegFirst) + "-" + Hex(kRegLast)},
        {"@VALUES@", "0-" + std::to_string(kRegValueMax)},
        {"@COMPOSITES@", Hex(kDecoderInputs[0].inputRegister) + "-" + Hex(kDecoderInputs[3].inputRegister)},
        {"@SVIDEO@", Hex(kRegInput) + " = " + Hex(kSVideoInput.inputRegister) + ", " + Hex(kRegChroma) + " = " +
                         Hex(kSVideoInput.chroma)},
        {"@SVIDEO_OFF@", Hex(kRegInput) + " = " + Hex(kInputAfterSVideo.inputRegister) + ", " + Hex(kRegChroma) + " = " +
                             Hex(kInputAfterSVideo.chroma)},
    };
    // Replaces each occurrence, then searches on behind the inserted text, so a value that held
    // its own mark could not cause an endless loop. For "registers @SUBS@" the mark is found at 10
    // and is 6 long: the text is rejoined from the first 10 characters, the value and what follows
    // from 16, and with a value of 9 characters the search goes on at 19. Earlier values are
    // searched for later marks, so no value may contain another mark. The closing @ is part of the
    // mark, which keeps @SVIDEO@ from matching @SVIDEO_OFF@ and leaves "@FILE:" in the serve help
    // alone.
    for (const auto& [placeholder, value] : values)
        for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
            text = text.substr(0, at) + value + text.substr(at + placeholder.size());
    // A mark that is misspelt or has no entry above raises no error; it simply stays in the text
    // and the user sees it. The parameter was taken by value, so the changes touch this copy and
    // the constant templates remain as they were.
    return text;
}

}  // namespace

// Gives the general help for an empty name, a command's own help for a known one, and an empty
// string for any other. The text is built anew at each call. It can contain sequences such as %04d
// and %%, so it has to be printed as data and not passed as a format string.
std::string HelpText(const std::string& command)
{
    if (command.empty()) return WithDecoderNumbers(kToolHelp);
    // Compares contents, not addresses, because command is a std::string. Only the template that
    // matches is filled in; the others are left untouched.
    for (const CommandHelp& help : kCommandHelp)
        if (command == help.command) return WithDecoderNumbers(help.text);
    // An empty result is the only sign that the command is unknown, as none of the templates is
    // empty. The caller has to test for it, or the user who asked for help on a mistyped command
    // gets no text at all.
    return {};
}

}  // namespace ctl
