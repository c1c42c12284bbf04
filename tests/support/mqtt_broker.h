#pragma once
// An MQTT broker of the test's own, Debian's mosquitto on loopback with a password file
// (and, when asked, a TLS listener with a CA the test makes), and the broker's own
// client (mosquitto_sub) read as messages come.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/background_process.h"
#include "support/run_program.h"

namespace mqtt_test {

using namespace std::chrono_literals;

// A port nobody listens on now (the kernel's choice, given back at once).
inline int UnusedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

class TestBroker {
public:
    static constexpr const char* kUser = "grabber";
    static constexpr const char* kPassword = "Pw-9f3k:ZZ-secret";

    // Files in `dir`; the ports are chosen now and kept across restarts.
    TestBroker(const std::string& dir, bool tls) : dir_(dir), port_(UnusedPort()), tls_(tls)
    {
        const ProgramResult made = RunProgram({"mosquitto_passwd", "-c", "-b", dir_ + "/passwd", kUser, kPassword});
        EXPECT_EQ(made.status, 0) << made.err;
        std::string config = "per_listener_settings false\nallow_anonymous false\npassword_file " + dir_ +
                             "/passwd\npersistence false\nlog_dest stderr\nlistener " + std::to_string(port_) +
                             " 127.0.0.1\n";
        if (geteuid() == 0) config = "user root\n" + config;  // its files are the test's
        if (tls_) {
            tlsPort_ = UnusedPort();
            MakeCertificates();
            config += "listener " + std::to_string(tlsPort_) + " 127.0.0.1\ncafile " + caFile() + "\ncertfile " + dir_ +
                      "/broker.pem\nkeyfile " + dir_ + "/broker.key\n";
        }
        WriteText(dir_ + "/mosquitto.conf", config);
        Start();
    }

    void Start()
    {
        process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{"mosquitto", "-c", dir_ + "/mosquitto.conf"});
        ASSERT_TRUE(process_->WaitForLog("mosquitto version [0-9.]+ running", 10s)) << process_->log();
    }
    // SIGTERM to the broker this test started; killed when it has not ended within 10 s
    // (on a loaded machine it sometimes has not: the broker is the test's fixture, and
    // what the tests need is only that it is gone).
    void Stop()
    {
        if (process_) {
            if (const int status = process_->Stop(SIGTERM, 10s); status != 0)
                std::fprintf(stderr, "[ note ] mosquitto ended with status %d (-1: killed after 10 s)\n", status);
        }
        process_.reset();
    }

    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    // By name: the certificate is made out to localhost.
    std::string tlsUrl() const { return "mqtts://localhost:" + std::to_string(tlsPort_); }
    std::string caFile() const { return dir_ + "/ca.pem"; }
    // A CA that signed nothing the broker shows.
    std::string otherCaFile() const { return dir_ + "/other-ca.pem"; }
    std::string log() { return process_ ? process_->log() : std::string(); }

    // user:password, as --mqtt-credentials takes it (mode 0600).
    std::string CredentialsFile(const std::string& password = kPassword) const
    {
        const std::string path = dir_ + "/credentials-" + std::to_string(password.size());
        WriteText(path, std::string(kUser) + ":" + password + "\n", 0600);
        return path;
    }
    // mosquitto_sub's options to reach this broker, signed in.
    std::vector<std::string> ClientOptions(bool overTls = false) const
    {
        std::vector<std::string> args{"-h", overTls ? "localhost" : "127.0.0.1", "-p",
                                      std::to_string(overTls ? tlsPort_ : port_), "-u", kUser, "-P", kPassword};
        if (overTls) args.insert(args.end(), {"--cafile", caFile()});
        return args;
    }

private:
    void MakeCertificates()
    {
        // name, template, the key that signs it ("" for self-signed)
        struct Made {
            const char* name;
            std::string templ;
            const char* signer;
        };
        const std::vector<Made> made = {
            {"ca", "cn = \"MQTT test CA\"\nca\ncert_signing_key\nexpiration_days = 2\n", ""},
            {"other-ca", "cn = \"Another CA\"\nca\ncert_signing_key\nexpiration_days = 2\n", ""},
            {"broker",
             "cn = \"localhost\"\ndns_name = \"localhost\"\nip_address = \"127.0.0.1\"\ntls_www_server\nsigning_key\n"
             "expiration_days = 2\n",
             "ca"},
        };
        for (const Made& m : made) {
            const std::string base = dir_ + "/" + m.name;
            WriteText(base + ".tmpl", m.templ);
            Run({"--generate-privkey", "--key-type", "ecdsa", "--outfile", base + ".key"});
            std::vector<std::string> sign = {"--load-privkey", base + ".key", "--template", base + ".tmpl", "--outfile", base + ".pem"};
            if (std::string(m.signer).empty()) {
                sign.insert(sign.begin(), "--generate-self-signed");
            } else {
                const std::string signer = dir_ + "/" + m.signer;
                sign.insert(sign.begin(), {"--generate-certificate", "--load-ca-certificate", signer + ".pem",
                                           "--load-ca-privkey", signer + ".key"});
            }
            Run(sign);
            chmod((base + ".pem").c_str(), 0644);
        }
    }
    static void Run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "/usr/bin/certtool");
        const ProgramResult r = RunProgram(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::string dir_;
    int port_ = 0;
    int tlsPort_ = 0;
    bool tls_ = false;
    std::unique_ptr<BackgroundProcess> process_;
};

struct Seen {
    bool retained = false;
    std::string topic;
    std::string payload;
    std::chrono::steady_clock::time_point at;
};

// mosquitto_sub on the topics, each message read as it comes (its payload in hex, so a
// JPEG passes whole).
class Subscriber {
public:
    Subscriber(const TestBroker& broker, const std::vector<std::string>& topics, bool overTls = false)
    {
        std::vector<std::string> args{"mosquitto_sub", "-F", "%r %t %x"};
        for (const std::string& option : broker.ClientOptions(overTls)) args.push_back(option);
        for (const std::string& topic : topics) args.insert(args.end(), {"-t", topic});
        const PreparedExec program(args, {});
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            program.Exec();
        }
        close(out[1]);
        out_ = out[0];
    }
    ~Subscriber()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // The first message seen on the topic (since the subscription, or after `after`),
    // with the payload when one is given; none when it did not come in time.
    std::optional<Seen> WaitFor(const std::string& topic, const std::optional<std::string>& payload,
                                std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point after = {})
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (size_t i = 0;; ++i) {
            for (; i < seen_.size(); ++i)
                if (seen_[i].at > after && seen_[i].topic == topic && (!payload || seen_[i].payload == *payload))
                    return seen_[i];
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Read(static_cast<int>(left.count()))) return std::nullopt;
            --i;
        }
    }
    const std::vector<Seen>& seen() const { return seen_; }

private:
    // One read (waiting at most waitMs); false at the end or when nothing came.
    bool Read(int waitMs)
    {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return false;
        char buffer[65536];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        partial_.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = partial_.find('\n')) != std::string::npos; partial_.erase(0, end + 1)) {
            // "R TOPIC HEX": split by hand (std::regex recurses per character of a long payload).
            const std::string text = partial_.substr(0, end);
            const size_t first = text.find(' ');
            if (first != 1) continue;
            const size_t second = text.find(' ', 2);
            Seen s{text[0] == '1', text.substr(2, second == std::string::npos ? std::string::npos : second - 2), {},
                   std::chrono::steady_clock::now()};
            const std::string hex = second == std::string::npos ? std::string() : text.substr(second + 1);
            for (size_t i = 0; i + 1 < hex.size(); i += 2) s.payload += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            seen_.push_back(std::move(s));
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string partial_;
    std::vector<Seen> seen_;
};

}  // namespace mqtt_test
