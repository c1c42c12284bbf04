// serve with --tls-cert and --tls-key: HTTPS and RTSPS checked by clients that verify
// the certificate against a CA the test makes (curl, gnutls-cli), ffmpeg's players over
// rtsps://, the reload on SIGHUP while clients stream, an RTSPS client that stops
// reading, the starts refused, and plain HTTP on the HTTPS port.

#include <gtest/gtest.h>

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/background_process.h"
#include "support/connection_flood.h"
#include "support/files.h"
#include "support/rtsp_serve.h"
#include "support/run_program.h"
#include "support/serve_client.h"
#include "support/temp_dir.h"

namespace {

using namespace serve_client;
using namespace std::chrono_literals;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// GnuTLS's certtool, quietly; its status.
int Certtool(std::vector<std::string> args)
{
    args.insert(args.begin(), "/usr/bin/certtool");
    const ProgramResult r = RunProgram(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status;
}

// In the current directory: a CA (ca.pem, ca.key), and makes NAME.pem and NAME.key
// (mode 0600): a server certificate for 127.0.0.1 naming `name`, signed by the CA.
void MakeCa()
{
    WriteText("ca.tmpl", "cn = \"Test CA\"\nca\ncert_signing_key\nexpiration_days = 2\n");
    Certtool({"--generate-privkey", "--key-type", "ecdsa", "--outfile", "ca.key"});
    Certtool({"--generate-self-signed", "--load-privkey", "ca.key", "--template", "ca.tmpl", "--outfile", "ca.pem"});
}

void MakeServerPair(const std::string& name, int serial)
{
    WriteText(name + ".tmpl", "cn = \"" + name + "\"\nserial = " + std::to_string(serial) +
                                  "\nip_address = \"127.0.0.1\"\ndns_name = \"localhost\"\ntls_www_server\n"
                                  "signing_key\nexpiration_days = 2\n");
    Certtool({"--generate-privkey", "--key-type", "ecdsa", "--outfile", name + ".key"});
    chmod((name + ".key").c_str(), 0600);
    Certtool({"--generate-certificate", "--load-privkey", name + ".key", "--load-ca-certificate", "ca.pem",
              "--load-ca-privkey", "ca.key", "--template", name + ".tmpl", "--outfile", name + ".pem"});
}

// Run as root, serve gives root up to nobody (the tests clear sudo's variables), which
// must then be able to read the pair again on a reload: the files become its own, and
// the directory one it may pass through.
void LetNobodyRead(const std::vector<std::string>& files)
{
    if (geteuid() != 0) return;
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    chmod(".", 0711);
    for (const std::string& f : files) ASSERT_EQ(chown(f.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << f;
}

std::vector<std::string> TlsEnvironment() { return ServerEnvironment({"SUDO_UID=", "SUDO_GID="}); }

std::string HttpsUrl(const ServeProcess& server, const std::string& path)
{
    return "https://127.0.0.1:" + std::to_string(server.port()) + path;
}

// gnutls-cli's view of the server's certificate on a port, checked against ca.pem:
// its "- subject `CN=...'" and "- Status: ..." lines, and whether it trusted it.
struct Seen {
    std::string subject;
    bool trusted = false;
    std::string all;
};

Seen CertificateOn(int port)
{
    const ProgramResult r =
        RunProgram({"/bin/sh", "-c",
                    "exec /usr/bin/timeout 10 /usr/bin/gnutls-cli --x509cafile ca.pem --port " + std::to_string(port) +
                        " 127.0.0.1 </dev/null"});
    Seen seen;
    seen.all = r.out + r.err;
    std::smatch m;
    if (std::regex_search(seen.all, m, std::regex("- subject `([^']*)'"))) seen.subject = m[1];
    seen.trusted = Contains(seen.all, "- Status: The certificate is trusted.");
    return seen;
}

ProgramResult ProbeRtsps(const std::string& url)
{
    // ffprobe's rtsps:// is RTSP over TLS with the media interleaved; it does not hand
    // -ca_file on to its TLS, so the certificate is checked with gnutls-cli instead.
    return RunProgram({"/usr/bin/timeout", "20", "/usr/bin/ffprobe", "-v", "error", "-show_entries",
                       "stream=codec_name,width,height", "-of", "default=nw=1", url});
}

size_t JpegStarts(const std::string& bytes)
{
    size_t count = 0;
    for (size_t at = bytes.find("\r\n\r\n\xFF\xD8"); at != std::string::npos; at = bytes.find("\r\n\r\n\xFF\xD8", at + 1)) ++count;
    return count;
}

uintmax_t SizeOf(const std::string& path)
{
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// The frames an ffmpeg run with -progress FILE has decoded so far (its last frame=N).
long FramesDecoded(const std::string& progress)
{
    std::ifstream in(progress);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    long frames = 0;
    const std::regex line("frame=([0-9]+)");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) frames = std::stol((*it)[1]);
    return frames;
}

// Whether the RTSPS client decodes more than `beyond` frames within the time given.
bool Decodes(const std::string& progress, long beyond, std::chrono::milliseconds within)
{
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (FramesDecoded(progress) > beyond) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Whether the file grows past `beyond` bytes within the time given.
bool Grows(const std::string& path, uintmax_t beyond, std::chrono::milliseconds within)
{
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (SizeOf(path) > beyond) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// HTTPS and RTSPS with a certificate of the test's CA: both URLs in the log and /state
// say so, curl with the CA gets the state and the MJPEG stream (and without it refuses
// the server), gnutls-cli trusts both ports, ffprobe gets H.264 at the card's size.
TEST(ServeTls, HttpsAndRtspsWithACertificateTheClientsVerify)
{
    ScopedTempCwd dir;
    MakeCa();
    MakeServerPair("first", 1);
    ServeProcess server({"--rtsp", "127.0.0.1:0", "--tls-cert", "first.pem", "--tls-key", "first.key"}, TlsEnvironment());
    ASSERT_GT(server.port(), 0) << server.log();
    EXPECT_TRUE(Contains(server.log(), "on https://127.0.0.1:" + std::to_string(server.port()) + "/")) << server.log();
    const std::string rtsps = RtspUrl(server);
    ASSERT_TRUE(std::regex_match(rtsps, std::regex("rtsps://127\\.0\\.0\\.1:[0-9]+/card"))) << server.log();
    EXPECT_TRUE(Contains(server.log(), "TLS: CN=first, valid until ")) << server.log();
    if (geteuid() == 0) {  // the key is root's alone: a reload as nobody could not read it, and the log says so
        EXPECT_TRUE(Contains(server.log(), "first.key is not readable by nobody")) << server.log();
    }

    const Http state = Curl(HttpsUrl(server, "/state"), {"--cacert", "ca.pem"});
    EXPECT_EQ(state.status, 200) << state.body;
    EXPECT_TRUE(Contains(state.body, "\"url\":\"" + rtsps + "\"")) << state.body;
    const ProgramResult unverified = RunProgram({"/usr/bin/curl", "-s", "--max-time", "10", "-o", "/dev/null", HttpsUrl(server, "/state")});
    EXPECT_EQ(unverified.status, 60) << "curl without the CA should refuse the certificate";

    const Http stream = Curl(HttpsUrl(server, "/stream"), {"--cacert", "ca.pem", "--max-time", "3"});
    EXPECT_GE(JpegStarts(stream.body), 3u) << stream.body.size() << " bytes";

    for (int port : {server.port(), RtspPort(rtsps)}) {
        const Seen seen = CertificateOn(port);
        EXPECT_EQ(seen.subject, "CN=first") << seen.all;
        EXPECT_TRUE(seen.trusted) << seen.all;
    }
    const ProgramResult probe = ProbeRtsps(rtsps);
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_TRUE(Contains(probe.out, "codec_name=h264\nwidth=720\nheight=570")) << probe.out;
    // Plain RTSP on the RTSPS port is not served.
    const ProgramResult plain = ProbeRtsps(std::regex_replace(rtsps, std::regex("rtsps://"), "rtsp://"));
    EXPECT_NE(plain.status, 0) << plain.out;
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

// 3,000 idle connections from 127.0.0.2 on the RTSPS port that never begin a
// handshake, each one the server closes opened again: ffprobe over rtsps:// from
// 127.0.0.1 plays within 2 s all the same, and the handshakes that never come give
// their places back.
TEST(ServeTls, AFloodOfIdleConnectionsOnTheRtspsPortLocksNobodyOut)
{
    ScopedTempCwd dir;
    MakeCa();
    MakeServerPair("first", 1);
    ServeProcess server({"--rtsp", "127.0.0.1:0", "--tls-cert", "first.pem", "--tls-key", "first.key"}, TlsEnvironment());
    const std::string rtsps = RtspUrl(server);
    const int port = RtspPort(rtsps);
    ASSERT_GT(port, 0) << server.log();
    ProgramResult probe;
    const double alone = Timed([&] { probe = ProbeRtsps(rtsps); });
    EXPECT_EQ(probe.status, 0) << probe.err;
    const UnderFlood flood = RunUnderFlood(port, [&] { probe = ProbeRtsps(rtsps); });
    ExpectPlayedUnderFlood(flood, probe.status, probe.out, "ffprobe over rtsps://", server.log(), alone);
    EXPECT_TRUE(Contains(server.log(), "refused: 127.0.0.2 holds its share (50)")) << server.log();
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

size_t OpenDescriptors(pid_t pid)
{
    std::error_code ec;
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

long ResidentKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string status((std::istreambuf_iterator<char>(in)), {});
    std::smatch m;
    return std::regex_search(status, m, std::regex("VmRSS:\\s+([0-9]+) kB")) ? std::stol(m[1]) : -1;
}

// Every RTSPS connection gives back what it took when it ends: handshakes completed
// (gnutls-cli) and plain RTSP refused by the handshake leave the server with the
// descriptors it had and without a connection's worth of memory each.
TEST(ServeTls, RtspsConnectionsGiveBackTheirDescriptorsAndMemory)
{
    ScopedTempCwd dir;
    MakeCa();
    MakeServerPair("first", 1);
    ServeProcess server({"--rtsp", "127.0.0.1:0", "--tls-cert", "first.pem", "--tls-key", "first.key"}, TlsEnvironment());
    const int port = RtspPort(RtspUrl(server));
    ASSERT_GT(port, 0) << server.log();
    ASSERT_TRUE(CertificateOn(port).trusted);  // the first connection sets up what stays
    // Its own descriptors go a moment after gnutls-cli has ended: the count once it
    // has held for half a second.
    size_t descriptors = OpenDescriptors(server.pid());
    for (auto held = std::chrono::steady_clock::now(), until = held + 5s; std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
        const size_t now = OpenDescriptors(server.pid());
        if (now != descriptors) {
            descriptors = now;
            held = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - held >= 500ms) {
            break;
        }
    }
    const long resident = ResidentKiB(server.pid());
    ASSERT_GT(descriptors, 0u);
    ASSERT_GT(resident, 0);

    const std::string plain = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    for (int i = 0; i < 100; ++i) {
        const int fd = Connect(port);
        ASSERT_GE(fd, 0);
        (void)!write(fd, plain.data(), plain.size());
        pollfd closed{fd, POLLIN, 0};
        EXPECT_EQ(poll(&closed, 1, 5000), 1) << "plain RTSP on the RTSPS port was left hanging";
        close(fd);
    }
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(CertificateOn(port).trusted);

    const auto until = std::chrono::steady_clock::now() + 5s;
    while (OpenDescriptors(server.pid()) > descriptors && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_LE(OpenDescriptors(server.pid()), descriptors);
    // 120 connections: a few megabytes kept by each would show as hundreds. (Under
    // AddressSanitizer freed memory waits in its quarantine: the descriptors tell there.)
    if (!std::getenv("ASAN_OPTIONS")) {
        EXPECT_LT(ResidentKiB(server.pid()) - resident, 30 * 1024);
    }
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

// An RTSPS client of its own: TLS (GnuTLS, the certificate not checked) on a TCP
// connection with a receive buffer of `receiveBuffer` bytes, set before the connect so
// that the window it offers stays that small; RTSP requests whose answers it reads.
class RtspsClient {
public:
    RtspsClient(int port, int receiveBuffer)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const timeval wait{5, 0};  // no read or write waits longer
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
        gnutls_certificate_allocate_credentials(&credentials_);
        gnutls_init(&tls_, GNUTLS_CLIENT);
        gnutls_set_default_priority(tls_);
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_);
        gnutls_transport_set_int(tls_, fd_);
        int result;
        do result = gnutls_handshake(tls_);
        while (result < 0 && !gnutls_error_is_fatal(result));
        secure_ = result == 0;
    }
    ~RtspsClient()
    {
        if (tls_) gnutls_deinit(tls_);
        if (credentials_) gnutls_certificate_free_credentials(credentials_);
        if (fd_ >= 0) close(fd_);
    }
    RtspsClient(const RtspsClient&) = delete;
    RtspsClient& operator=(const RtspsClient&) = delete;

    bool secure() const { return secure_; }
    int fd() const { return fd_; }

    // The request sent (CSeq added) and its answer, head and body; what came after it
    // (interleaved media) is left unread. Empty when the connection failed.
    std::string Ask(const std::string& method, const std::string& url, const std::string& headers = "")
    {
        const std::string request =
            method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++sequence_) + "\r\n" + headers + "\r\n";
        if (!secure_ || gnutls_record_send(tls_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return "";
        std::string answer;
        for (;;) {
            // Interleaved media before the answer ($, channel, 16-bit length): skipped.
            while (answer.size() >= 4 && answer[0] == '$') {
                const size_t length = 4 + (static_cast<uint8_t>(answer[2]) << 8 | static_cast<uint8_t>(answer[3]));
                if (answer.size() < length) break;
                answer.erase(0, length);
            }
            const size_t head = answer.find("\r\n\r\n");
            if (!answer.empty() && answer[0] != '$' && head != std::string::npos) {
                std::smatch m;
                const std::string top = answer.substr(0, head);
                const size_t body =
                    std::regex_search(top, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase)) ? std::stoul(m[1]) : 0;
                if (answer.size() >= head + 4 + body) return answer.substr(0, head + 4 + body);
            }
            char buffer[4096];
            const ssize_t n = gnutls_record_recv(tls_, buffer, sizeof buffer);
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
            if (n <= 0) return "";
            answer.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    bool secure_ = false;
    int sequence_ = 0;
};

// Whether the peer ends the connection within the time given (a FIN or a reset), seen
// without reading from it.
bool EndedWithin(int fd, std::chrono::milliseconds within)
{
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, static_cast<int>(within.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// An RTSPS client that plays the stream interleaved in its connection and then reads
// no more (its window closed): the server drops it as one that stopped reading, and
// the relay then ends its connection and gives back its place (one per address here:
// a second client from the same address is let in again, as it was not while the
// first held the place).
TEST(ServeTls, AnRtspsClientThatStopsReadingIsDroppedAndItsPlaceGivenBack)
{
    ScopedTempCwd dir;
    MakeCa();
    MakeServerPair("first", 1);
    ServeProcess server(
        {"--rtsp", "127.0.0.1:0", "--tls-cert", "first.pem", "--tls-key", "first.key", "--max-per-address", "1"},
        TlsEnvironment());
    const std::string rtsps = RtspUrl(server);
    const int port = RtspPort(rtsps);
    ASSERT_GT(port, 0) << server.log();

    RtspsClient client(port, 4096);
    ASSERT_TRUE(client.secure()) << server.log();
    const std::string described = client.Ask("DESCRIBE", rtsps, "Accept: application/sdp\r\n");
    ASSERT_EQ(described.rfind("RTSP/1.0 200 ", 0), 0u) << described;
    // The stream's own control (the media's, after the session's).
    std::smatch m;
    const std::string media = described.substr(std::min(described.find("\r\nm="), described.size()));
    ASSERT_TRUE(std::regex_search(media, m, std::regex("a=control:(\\S+)"))) << described;
    const std::string control = m[1];
    const std::string track = control.rfind("rtsp", 0) == 0 ? control : rtsps + "/" + control;
    const std::string setUp = client.Ask("SETUP", track, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    ASSERT_EQ(setUp.rfind("RTSP/1.0 200 ", 0), 0u) << setUp;
    ASSERT_TRUE(std::regex_search(setUp, m, std::regex("Session: *([^;\r]+)"))) << setUp;
    const std::string played = client.Ask("PLAY", rtsps, "Session: " + std::string(m[1]) + "\r\n");
    ASSERT_EQ(played.rfind("RTSP/1.0 200 ", 0), 0u) << played;
    // From here on the client reads nothing.
    EXPECT_FALSE(CertificateOn(port).trusted) << "a second client from the address was let in beside the first";

    EXPECT_TRUE(server.WaitForLog("rtsp: the client at 127\\.0\\.0\\.1:[0-9]+ that stopped reading is dropped", 10s))
        << server.log();

    EXPECT_TRUE(EndedWithin(client.fd(), 3s)) << "the client's connection stayed open after its drop";

    EXPECT_TRUE(CertificateOn(port).trusted) << "the dropped client's place was not given back: " << server.log();
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

// A renewal: new files and SIGHUP while an HTTPS viewer and an RTSPS client stream.
// Both go on streaming, new connections on both ports see the new certificate; a bad
// pair afterwards is refused with the reason and the renewed one stays.
TEST(ServeTls, SighupTakesARenewedPairWithoutDroppingTheClientsStreaming)
{
    ScopedTempCwd dir;
    MakeCa();
    MakeServerPair("first", 1);
    MakeServerPair("renewed", 2);
    std::filesystem::copy_file("first.pem", "cert.pem");
    std::filesystem::copy_file("first.key", "key.pem");
    LetNobodyRead({"cert.pem", "key.pem"});
    ServeProcess server({"--rtsp", "127.0.0.1:0", "--tls-cert", "cert.pem", "--tls-key", "key.pem"}, TlsEnvironment());
    const std::string rtsps = RtspUrl(server);
    ASSERT_FALSE(rtsps.empty()) << server.log();
    EXPECT_FALSE(Contains(server.log(), "not readable by")) << server.log();

    BackgroundProcess viewer({"/usr/bin/curl", "-s", "--cacert", "ca.pem", "-o", "viewer.mjpeg", HttpsUrl(server, "/stream")});
    BackgroundProcess player({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", rtsps, "-progress", "player.txt",
                              "-stats_period", "0.2", "-f", "null", "-"});
    ASSERT_TRUE(Grows("viewer.mjpeg", 100000, 10s)) << "the HTTPS viewer got no pictures";
    ASSERT_TRUE(Decodes("player.txt", 5, 15s)) << "the RTSPS client decoded nothing: " << player.log();

    // The renewal replaces the files (as certbot's symlinks or a copy do).
    std::filesystem::copy_file("renewed.pem", "cert.pem", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file("renewed.key", "key.pem", std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(server.WaitForLog("SIGHUP: reloaded the TLS pair \\(CN=renewed", 5s)) << server.log();

    const uintmax_t viewed = SizeOf("viewer.mjpeg");
    const long played = FramesDecoded("player.txt");
    EXPECT_TRUE(Grows("viewer.mjpeg", viewed + 100000, 5s)) << "the HTTPS viewer stopped at the reload";
    EXPECT_TRUE(Decodes("player.txt", played + 10, 10s)) << "the RTSPS client stopped at the reload: " << player.log();
    EXPECT_TRUE(viewer.running());
    EXPECT_TRUE(player.running()) << player.log();
    for (int port : {server.port(), RtspPort(rtsps)}) {
        const Seen seen = CertificateOn(port);
        EXPECT_EQ(seen.subject, "CN=renewed") << seen.all;
        EXPECT_TRUE(seen.trusted) << seen.all;
    }
    EXPECT_EQ(Curl(HttpsUrl(server, "/state"), {"--cacert", "ca.pem"}).status, 200);

    // A certificate whose key is not the one in the key file: the renewed pair stays.
    std::filesystem::copy_file("first.pem", "cert.pem", std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(server.WaitForLog("SIGHUP: the TLS pair in use stays: the TLS key file key.pem is not the key of the "
                                  "certificate in cert.pem",
                                  5s))
        << server.log();
    EXPECT_EQ(CertificateOn(server.port()).subject, "CN=renewed");
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

// What refuses the start, with the reason naming the file.
struct RefusedCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string reason;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ServeTlsRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ServeTlsRefused, TheStartWithTheReason)
{
    ScopedTempCwd dir;
    MakeCa();
    MakeServerPair("first", 1);
    MakeServerPair("other", 2);
    std::filesystem::copy_file("first.key", "open.key");
    chmod("open.key", 0644);
    WriteText("empty.pem", "");
    std::vector<std::string> args = {kCtl, "--card", "sim", "serve", "--listen", "127.0.0.1:0", "--rtsp", "127.0.0.1:0"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const ProgramResult r = RunProgram(args);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_TRUE(Contains(r.err, GetParam().reason)) << r.err;
    EXPECT_FALSE(Contains(r.err, "serving")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, ServeTlsRefused,
    ::testing::Values(
        RefusedCase{"Mismatched", {"--tls-cert", "first.pem", "--tls-key", "other.key"}, 1,
                    "the TLS key file other.key is not the key of the certificate in first.pem"},
        RefusedCase{"MissingKey", {"--tls-cert", "first.pem", "--tls-key", "gone.key"}, 1,
                    "cannot read the TLS key file gone.key: No such file or directory"},
        RefusedCase{"MissingCertificate", {"--tls-cert", "gone.pem", "--tls-key", "first.key"}, 1,
                    "cannot read the TLS certificate file gone.pem: No such file or directory"},
        RefusedCase{"KeyReadableByOthers", {"--tls-cert", "first.pem", "--tls-key", "open.key"}, 1,
                    "the TLS key file open.key is readable by others: chmod o-rw open.key"},
        RefusedCase{"NoCertificateInTheFile", {"--tls-cert", "empty.pem", "--tls-key", "first.key"}, 1,
                    "the TLS certificate file empty.pem holds no PEM certificate"},
        RefusedCase{"KeyInPlaceOfTheCertificate", {"--tls-cert", "first.key", "--tls-key", "first.key"}, 1,
                    "the TLS certificate file first.key holds no PEM certificate"},
        RefusedCase{"CertificateWithoutKey", {"--tls-cert", "first.pem"}, 2,
                    "--tls-cert FILE and --tls-key FILE go together"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// Plain HTTP on the HTTPS port is answered 400 at once, saying to use https://, while
// a connection that sends nothing holds up nobody.
TEST(ServeTls, PlainHttpOnTheHttpsPortGetsA400WithinASecond)
{
    ScopedTempCwd dir;
    MakeCa();
    MakeServerPair("first", 1);
    ServeProcess server({"--tls-cert", "first.pem", "--tls-key", "first.key"}, TlsEnvironment());
    ASSERT_GT(server.port(), 0) << server.log();
    const int silent = Connect(server.port());
    ASSERT_GE(silent, 0);

    const int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    const std::string answer =
        Ask(fd, "GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n", 1000);
    const auto took = std::chrono::steady_clock::now() - start;
    close(fd);
    EXPECT_LT(took, 1s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    EXPECT_TRUE(Contains(answer, "use https://")) << answer;
    // curl sees the same, and HTTPS goes on meanwhile.
    EXPECT_EQ(Curl("http://127.0.0.1:" + std::to_string(server.port()) + "/state").status, 400);
    EXPECT_EQ(Curl(HttpsUrl(server, "/state"), {"--cacert", "ca.pem"}).status, 200);
    close(silent);
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

// Without TLS a SIGHUP stops nothing: it is noted and the server goes on.
TEST(ServeTls, WithoutTlsSighupIsNotedAndServingGoesOn)
{
    ScopedTempCwd dir;
    ServeProcess server({}, TlsEnvironment());
    ASSERT_GT(server.port(), 0) << server.log();
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(server.WaitForLog("SIGHUP: nothing to reload \\(no --tls-cert\\); still serving", 5s)) << server.log();
    EXPECT_EQ(Curl(server.url("/state")).status, 200);
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace
