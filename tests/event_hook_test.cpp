// Events told outside: the web hook (JSON posted to a receiver of the test's own) and
// the event command (a script the test writes), driven by a bus.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "events/event_command.h"
#include "events/hook_event.h"
#include "events/web_hook.h"
#include "support/background_process.h"
#include "support/files.h"
#include "support/hook_receiver.h"
#include "support/run_program.h"
#include "support/serve_client.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

// The lines a hook logged, from any thread.
class LogLines {
public:
    std::function<void(const std::string&)> sink()
    {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_ += line + "\n";
        };
    }
    std::string text() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    size_t count(const std::string& part) const
    {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
        return n;
    }
    // Until the log holds `part` (true) or the time is up.
    bool WaitFor(const std::string& part, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    std::string lines_;
};

events::SnapshotLink KeptFor(uint64_t id)
{
    return {"http://127.0.0.1:8080", [id](uint64_t asked) { return asked == id; }};
}

// Until `done` holds (true) or the time is up.
template <typename Condition>
bool WaitUntil(Condition done, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool LogLines::WaitFor(const std::string& part, std::chrono::milliseconds timeout) const
{
    return WaitUntil([&] { return Contains(text(), part); }, timeout);
}

// A port nothing listens on: one bound and closed again.
int ClosedPort()
{
    HookReceiver gone;
    return gone.port();
}

}  // namespace

TEST(HookEvent, UtcTimeHasMillisecondsAndTheZoneZ)
{
    const struct {
        long long ms;
        const char* text;
    } cases[] = {
        {1798772645678, "2027-01-01T03:04:05.678Z"},
        {951868799999, "2000-02-29T23:59:59.999Z"},  // a leap day's last millisecond
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},  // before 1970 the seconds round down, not to zero
    };
    for (const auto& c : cases)
        EXPECT_EQ(events::UtcTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(c.ms))), c.text) << c.ms;
}

// Only http:// and https:// with a host; a password in the URL never shows in a reason
// or in the form the log gives.
TEST(WebHookUrl, RefusesWhatCannotBePostedToAndHidesCredentials)
{
    const struct {
        const char* url;
        const char* problem;  // a part of the reason, or "" for a URL taken
    } cases[] = {
        {"http://127.0.0.1:8123/api/webhook/x", ""},
        {"https://hooks.example.net/x?a=1", ""},
        {"https://user:secret@hooks.example.net/x?a=1", "--on-event-credentials"},
        {"https://user@hooks.example.net/x", "--on-event-credentials"},
        {"ftp://secret@files.example.net/x", "is not an http:// or https:// URL"},
        {"file:///etc/passwd", "not"},
        {"hooks.example.net/x", "is not"},
        {"http://user:secret@/x", "is not a URL"},
        {"http://hooks.example.net/x#frag", "fragment"},
    };
    for (const auto& c : cases) {
        const std::string problem = events::WebHookUrlProblem(c.url);
        if (*c.problem == '\0') EXPECT_EQ(problem, "") << c.url;
        else EXPECT_TRUE(Contains(problem, c.problem)) << c.url << ": " << problem;
        EXPECT_FALSE(Contains(problem, "secret")) << problem;
    }
    EXPECT_EQ(events::UrlWithoutCredentials("https://user:secret@hooks.example.net:8443/x@y"),
              "https://hooks.example.net:8443/x@y");
    EXPECT_EQ(events::UrlWithoutCredentials("http://hooks.example.net/a@b"), "http://hooks.example.net/a@b");
    // A password with a raw '/' still goes; an '@' in a path after a host:port stays.
    EXPECT_EQ(events::UrlWithoutCredentials("rtsp://viewer:pa/ss@127.0.0.1/card"), "rtsp://127.0.0.1/card");
    EXPECT_EQ(events::UrlWithoutCredentials("rtsp://127.0.0.1:8554/card@x"), "rtsp://127.0.0.1:8554/card@x");
    EXPECT_EQ(events::UrlWithoutCredentials("rtsp://[::1]:8554/a@b"), "rtsp://[::1]:8554/a@b");
    // The log names the receiver alone: its path and query may be its secret.
    const struct {
        const char* url;
        const char* receiver;
    } receivers[] = {
        {"http://homeassistant.lan:8123/api/webhook/s3cret-id", "http://homeassistant.lan:8123"},
        {"https://hooks.example.net/x?token=s3cret", "https://hooks.example.net"},
        {"http://[::1]:9/hook", "http://[::1]:9"},
    };
    for (const auto& r : receivers) EXPECT_EQ(events::ReceiverOf(r.url), r.receiver);
}

// Each start and end, posted in order as JSON: kind, phase, the shared id, the time,
// the detail and the snapshot's URL when there is one; the sign-in as Basic
// authorization, never in the log.
TEST(WebHook, PostsEachStartAndEndAsJsonInOrder)
{
    HookReceiver receiver;
    LogLines log;
    events::Bus bus;
    const std::string url = receiver.url("/api/webhook/fg");
    const auto before = std::chrono::system_clock::now();
    uint64_t motion = 0;
    {
        events::WebHookOptions options;
        options.url = url;
        options.user = "hook";
        options.password = "s3cret";
        options.snapshots = KeptFor(1);
        events::WebHook hook(bus, options, log.sink());
        motion = bus.Start(events::Kind::kMotion);
        bus.Start(events::Kind::kOffline, "no card at 0x320; \"quoted\"\n");
        bus.End(events::Kind::kMotion);
        EXPECT_TRUE(WaitUntil([&] { return hook.counts().delivered == 3; }, 5s));
    }
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(motion, 1u);
    const std::vector<HookReceiver::Request> got = receiver.requests();
    ASSERT_EQ(got.size(), 3u);
    const struct {
        const char* kind;
        const char* phase;
        const char* detail;    // null: no key
        const char* snapshot;  // null: no key
    } expected[] = {
        {"motion", "start", nullptr, "http://127.0.0.1:8080/events/1/snapshot.jpg"},
        {"offline", "start", "no card at 0x320; \"quoted\"\n", nullptr},
        {"motion", "end", nullptr, "http://127.0.0.1:8080/events/1/snapshot.jpg"},
    };
    const uint64_t ids[] = {1, 2, 1};
    std::string lastTime;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].method, "POST");
        EXPECT_EQ(got[i].path, "/api/webhook/fg");
        EXPECT_TRUE(Contains(got[i].headers, "Content-Type: application/json")) << got[i].headers;
        EXPECT_TRUE(Contains(got[i].headers, "Authorization: Basic aG9vazpzM2NyZXQ=")) << got[i].headers;  // hook:s3cret
        const nlohmann::json json = nlohmann::json::parse(got[i].body);
        EXPECT_EQ(json["kind"], expected[i].kind);
        EXPECT_EQ(json["phase"], expected[i].phase);
        EXPECT_EQ(json["id"], ids[i]);
        if (expected[i].detail) EXPECT_EQ(json["detail"], expected[i].detail);
        else EXPECT_FALSE(json.contains("detail"));
        if (expected[i].snapshot) EXPECT_EQ(json["snapshot"], expected[i].snapshot);
        else EXPECT_FALSE(json.contains("snapshot"));
        const std::string time = json["time"];
        EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << time;
        EXPECT_GE(time, lastTime);  // the form sorts as the time does
        EXPECT_GE(time, events::UtcTime(before - 1ms));
        EXPECT_LE(time, events::UtcTime(after));
        lastTime = time;
    }
    EXPECT_FALSE(Contains(log.text(), "s3cret")) << log.text();
}

// What a receiver answers decides: 2xx delivered; a failure that may pass tried again
// after a growing pause, then given up and counted; one that will not pass (4xx, a
// redirect, never followed) given up at once.
TEST(WebHook, RetriesWhatMayPassThenGivesUpAndCounts)
{
    const struct {
        const char* name;
        std::vector<int> statuses;  // empty: nobody listens
        size_t attempts;
        bool delivered;
        const char* said;
    } cases[] = {
        {"503 twice, then 200", {503, 503, 200}, 3, true, "web hook http://127.0.0.1:PORT: delivering again"},
        {"429, then 204", {429, 204}, 2, true, "answered 429; each event is tried 4 times"},
        {"503 always", {503}, 4, false, "gave up on motion start (event 1) after 4 attempts (1 given up so far)"},
        {"404", {404}, 1, false, "answered 404; not tried again"},
        {"302", {302}, 1, false, "answered 302 (redirects are not followed); not tried again"},
        {"nobody listening", {}, 0, false, "after 4 attempts (1 given up so far)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<HookReceiver> receiver;
        if (!c.statuses.empty()) receiver.emplace(c.statuses);
        const int port = receiver ? receiver->port() : ClosedPort();
        LogLines log;
        events::Bus bus;
        events::WebHookOptions options;
        options.url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
        options.firstPause = 40ms;
        events::WebHook hook(bus, options, log.sink());
        bus.Start(events::Kind::kMotion);
        const std::string said = std::regex_replace(c.said, std::regex("PORT"), std::to_string(port));
        EXPECT_TRUE(WaitUntil([&] { return hook.counts().delivered + hook.counts().givenUp > 0; }, 5s));
        // The line may follow the count by a moment: the hook's thread counts, then says.
        EXPECT_TRUE(WaitUntil([&] { return Contains(log.text(), said); }, 5s)) << log.text();
        EXPECT_EQ(hook.counts().delivered, c.delivered ? 1u : 0u);
        EXPECT_EQ(hook.counts().givenUp, c.delivered ? 0u : 1u);
        if (!receiver) continue;
        const std::vector<HookReceiver::Request> got = receiver->requests();
        EXPECT_EQ(got.size(), c.attempts);
        for (const HookReceiver::Request& r : got) EXPECT_EQ(r.path, "/hook");  // never /elsewhere
        // The pauses grow: 40 ms, then 80 ms.
        if (got.size() >= 3) {
            EXPECT_GE(got[1].when - got[0].when, 40ms);
            EXPECT_GE(got[2].when - got[1].when, 80ms);
        }
    }
}

// A receiver that takes the connection and never answers: publishing never waits for
// it, the queue keeps the newest and counts what it pushed out, each attempt ends at
// the time-out, and the hook stops at once in the middle of one.
TEST(WebHook, AReceiverThatHangsHoldsNobodyAndTheQueueStaysBounded)
{
    HookReceiver receiver(std::vector<int>{});  // never answers
    LogLines log;
    events::Bus bus;
    events::WebHookOptions options;
    options.url = receiver.url();
    options.timeout = 300ms;
    options.queue = 4;
    options.retries = 0;
    auto hook = std::make_unique<events::WebHook>(bus, options, log.sink());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        bus.Start(events::Kind::kMotion);
        bus.End(events::Kind::kMotion);
    }
    // 100 events in far less than one attempt's time-out: none waited on the receiver.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_TRUE(receiver.WaitFor(2, 5s));
    ASSERT_TRUE(log.WaitFor("events dropped so far", 5s)) << log.text();
    EXPECT_TRUE(log.WaitFor("gave up on", 5s)) << log.text();
    EXPECT_TRUE(Contains(log.text(), "the newest 4 wait")) << log.text();
    // Out of 100: the one being posted when the rest came, then at most 4 waiting.
    EXPECT_GE(hook->counts().dropped, 95u);
    EXPECT_EQ(hook->counts().delivered, 0u);
    // The log says the count when it changed, as the hook's thread takes the next event
    // (once or twice here), never once per event dropped.
    EXPECT_GE(log.count("events dropped so far"), 1u) << log.text();
    EXPECT_LE(log.count("events dropped so far"), 3u) << log.text();
    // Events still wait: the next attempt is under way.
    const auto stopping = std::chrono::steady_clock::now();
    hook.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

// An https:// receiver is checked against the system's CAs: one whose certificate a CA
// of the test's own signed is refused, and the event is never sent in the clear.
TEST(WebHook, AnHttpsReceiverTheSystemDoesNotTrustIsRefused)
{
    ScopedTempCwd dir;
    const auto certtool = [](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/certtool");
        const ProgramResult r = RunProgram(args);
        ASSERT_EQ(r.status, 0) << r.err;
    };
    std::ofstream("ca.tmpl") << "cn = \"Hook test CA\"\nca\ncert_signing_key\nexpiration_days = 2\n";
    std::ofstream("hook.tmpl") << "cn = \"127.0.0.1\"\nip_address = \"127.0.0.1\"\ntls_www_server\nexpiration_days = 2\n";
    certtool({"--generate-privkey", "--key-type", "ecdsa", "--outfile", "ca.key"});
    certtool({"--generate-self-signed", "--load-privkey", "ca.key", "--template", "ca.tmpl", "--outfile", "ca.pem"});
    certtool({"--generate-privkey", "--key-type", "ecdsa", "--outfile", "hook.key"});
    certtool({"--generate-certificate", "--load-privkey", "hook.key", "--load-ca-certificate", "ca.pem",
              "--load-ca-privkey", "ca.key", "--template", "hook.tmpl", "--outfile", "hook.pem"});
    const int port = ClosedPort();
    // On loopback alone.
    BackgroundProcess tls({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", "hook.pem",
                           "-key", "hook.key", "-www", "-quiet"});
    ASSERT_TRUE(WaitUntil([&] {
        const int fd = serve_client::Connect(port);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }, 10s)) << tls.log();
    // The same server answers a client that trusts the test's CA.
    const ProgramResult trusted = RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                              "5", "--cacert", "ca.pem", "https://127.0.0.1:" + std::to_string(port) + "/"});
    ASSERT_EQ(trusted.out, "200") << trusted.err;

    LogLines log;
    events::Bus bus;
    events::WebHookOptions options;
    options.url = "https://127.0.0.1:" + std::to_string(port) + "/hook";
    options.retries = 0;
    events::WebHook hook(bus, options, log.sink());
    bus.Start(events::Kind::kMotion);
    ASSERT_TRUE(log.WaitFor("given up so far", 10s)) << log.text();
    EXPECT_EQ(hook.counts().delivered, 0u);
    EXPECT_TRUE(Contains(log.text(), "certificate")) << log.text();
}

namespace {

// A script in a folder of the test's own that the program runs as.
std::string Script(const std::filesystem::path& dir, const std::string& name, const std::string& body)
{
    const std::string path = (dir / name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

}  // namespace

// The event in the arguments and the environment, exactly as it is: a detail with
// shell characters is a value, never a command; the output in the log with the
// program's name; the snapshot's URL when one is kept.
TEST(EventCommand, GetsTheEventInArgumentsAndEnvironmentNeverThroughAShell)
{
    ScopedTempCwd dir;
    const std::string record = (dir.path() / "seen").string();
    const std::string program = Script(dir.path(), "on-event",
                                       "printf '%s|' \"$#\" \"$@\" >> " + record + "\n"
                                       "printf '%s|%s|%s|%s|%s|%s\\n' \"$FRAMEGRAB_EVENT_KIND\" \"$FRAMEGRAB_EVENT_PHASE\" "
                                       "\"$FRAMEGRAB_EVENT_ID\" \"$FRAMEGRAB_EVENT_TIME\" \"$FRAMEGRAB_EVENT_DETAIL\" "
                                       "\"$FRAMEGRAB_EVENT_SNAPSHOT\" >> " + record + "\n"
                                       "echo \"told of $1 $2\"\necho 'to stderr' >&2\n");
    const std::string detail = "$(touch made-by-dollar) `touch made-by-backtick`; touch made-by-semicolon";
    LogLines log;
    events::Bus bus;
    {
        events::EventCommandOptions options;
        options.program = program;
        options.snapshots = KeptFor(1);
        events::EventCommand command(bus, options, log.sink());
        bus.Start(events::Kind::kMotion);
        bus.Start(events::Kind::kNoSignal, detail);
        ASSERT_TRUE(log.WaitFor("told of no-signal start", 5s)) << log.text();
        EXPECT_EQ(command.counts().runs, 2u);
        EXPECT_EQ(command.counts().failed, 0u);
    }
    const std::vector<std::string> lines = Lines(record);
    ASSERT_EQ(lines.size(), 2u);
    const std::string time = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z";
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("3\\|motion\\|start\\|1\\|motion\\|start\\|1\\|" + time +
                             "\\|\\|http://127\\.0\\.0\\.1:8080/events/1/snapshot\\.jpg")))
        << lines[0];
    EXPECT_TRUE(Contains(lines[1], "3|no-signal|start|2|no-signal|start|2|")) << lines[1];
    EXPECT_TRUE(Contains(lines[1], "|" + detail + "|")) << lines[1];  // the whole detail, as it was
    EXPECT_EQ(lines[1].substr(lines[1].size() - 1), "|");            // no snapshot kept for it
    for (const char* made : {"made-by-dollar", "made-by-backtick", "made-by-semicolon"})
        EXPECT_FALSE(std::filesystem::exists(dir.path() / made)) << made;
    EXPECT_TRUE(Contains(log.text(), "on-event-exec on-event: told of motion start\n")) << log.text();
    EXPECT_TRUE(Contains(log.text(), "on-event-exec on-event: to stderr\n")) << log.text();
}

// Runs never overlap: the second event waits for the first run to end.
TEST(EventCommand, RunsOneAtATimeInOrder)
{
    ScopedTempCwd dir;
    const std::string record = (dir.path() / "runs").string();
    const std::string program =
        Script(dir.path(), "slow", "echo \"begin $2\" >> " + record + "\nsleep 0.2\necho \"end $2\" >> " + record + "\n");
    LogLines log;
    events::Bus bus;
    {
        events::EventCommandOptions options;
        options.program = program;
        events::EventCommand command(bus, options, log.sink());
        bus.Start(events::Kind::kMotion);
        bus.End(events::Kind::kMotion);
        bus.Start(events::Kind::kMotion);
        EXPECT_TRUE(WaitUntil([&] { return Lines(record).size() >= 6; }, 5s));
    }
    const std::vector<std::string> expected = {"begin start", "end start", "begin end", "end end", "begin start", "end start"};
    EXPECT_EQ(Lines(record), expected);
}

// A program that ends but leaves behind a process writing on to its output without
// end: what it wrote is read up to a bound, and the next event runs.
TEST(EventCommand, AWriterLeftBehindHoldsNothingUp)
{
    ScopedTempCwd dir;
    const std::string pid = (dir.path() / "writer").string();
    const std::string record = (dir.path() / "runs").string();
    const std::string program =
        Script(dir.path(), "leaves-a-writer", "echo \"$2\" >> " + record + "\n[ \"$2\" = start ] && { yes & echo $! > " + pid + "; sleep 0.2; }\nexit 0\n");
    LogLines log;
    events::Bus bus;
    pid_t writer = 0;
    {
        events::EventCommandOptions options;
        options.program = program;
        events::EventCommand command(bus, options, log.sink());
        bus.Start(events::Kind::kMotion);
        bus.End(events::Kind::kMotion);
        EXPECT_TRUE(WaitUntil([&] { return Lines(record).size() >= 2; }, 5s)) << log.text();
        const std::vector<std::string> written = Lines(pid);
        ASSERT_EQ(written.size(), 1u);
        writer = std::stoi(written[0]);
        // Ended here whatever came of it, so that nothing is left running.
        kill(writer, SIGKILL);
        EXPECT_EQ(command.counts().failed, 0u);
    }
    EXPECT_EQ(Lines(record), (std::vector<std::string>{"start", "end"}));
}

// A run past the bound is killed with whatever it started (its process group), said
// in the log, and the next event still runs; a status other than 0 is said once until
// it changes.
TEST(EventCommand, KillsARunPastTheBoundAndSaysEachChangeOfStatus)
{
    ScopedTempCwd dir;
    const std::string pids = (dir.path() / "pids").string();
    const std::string program = Script(dir.path(), "hook",
                                       "case \"$1 $2\" in\n"
                                       "'offline start') sleep 1000 & echo $! >> " + pids + "; echo $$ >> " + pids + "; wait ;;\n"
                                       "motion*) exit 3 ;;\n"
                                       "esac\nexit 0\n");
    LogLines log;
    events::Bus bus;
    events::EventCommandOptions options;
    options.program = program;
    options.timeout = 1s;  // the shell has started and written both pids by then, on a loaded machine too
    auto command = std::make_unique<events::EventCommand>(bus, options, log.sink());
    bus.Start(events::Kind::kOffline);
    ASSERT_TRUE(log.WaitFor("ran longer than 1 s: killed", 5s)) << log.text();
    EXPECT_TRUE(Contains(log.text(), "on-event-exec: hook (offline start, event 1) ran longer than 1 s: killed"))
        << log.text();
    const std::vector<std::string> started = Lines(pids);
    ASSERT_EQ(started.size(), 2u);
    for (const std::string& pid : started) {
        EXPECT_TRUE(WaitUntil([&] { return !Alive(std::stoi(pid)); }, 2s)) << pid;
    }
    bus.Start(events::Kind::kMotion);   // 3
    bus.End(events::Kind::kMotion);     // 3 again: not said
    bus.End(events::Kind::kOffline);    // 0
    bus.Start(events::Kind::kMotion);   // 3: said again
    ASSERT_TRUE(log.WaitFor("(motion start, event 3) exited with status 3", 5s)) << log.text();
    command.reset();
    EXPECT_EQ(log.count("exited with status 3"), 2u) << log.text();
    EXPECT_TRUE(Contains(log.text(), "(motion start, event 2) exited with status 3")) << log.text();
    EXPECT_EQ(log.count("ends with status 0 again"), 1u) << log.text();
}

// The program as given: a name found on PATH, a path made absolute; what cannot run
// is refused with why.
TEST(EventCommand, ResolvesTheProgramOrSaysWhyItCannotRun)
{
    ScopedTempCwd dir;
    Script(dir.path(), "runnable", "exit 0\n");
    std::ofstream(dir.path() / "plain") << "not a program\n";
    std::filesystem::create_directory(dir.path() / "folder");
    EXPECT_EQ(events::ResolveProgram("./runnable"), (dir.path() / "runnable").string());
    EXPECT_EQ(std::filesystem::path(events::ResolveProgram("sh")).filename(), "sh");
    EXPECT_EQ(events::ResolveProgram("sh").front(), '/');
    const struct {
        std::string program;
        const char* why;
    } refused[] = {
        {(dir.path() / "missing").string(), "No such file or directory"},
        {"./folder", "is a folder"},
        {"no-such-program-anywhere", "is not found on PATH"},
        {"", "no program"},
    };
    for (const auto& c : refused) {
        try {
            events::ResolveProgram(c.program);
            ADD_FAILURE() << c.program << " was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(Contains(e.what(), c.why)) << c.program << ": " << e.what();
        }
    }
    try {
        events::ResolveProgram("./plain");  // no x bit for anyone: not even root may run it
        ADD_FAILURE() << "a file without x was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(Contains(e.what(), "is not executable")) << e.what();
    }
}

// ---- serve --on-event and --on-event-exec, on the card model ----

namespace {

using serve_client::ServeProcess;

// A folder of the test's own that serve, run as root and so as nobody, may enter and
// write into.
struct OpenFolder {
    OpenTempCwd dir;
    OpenFolder() { chmod(dir.path().c_str(), 0777); }
    std::string operator/(const std::string& name) const { return (dir.path() / name).string(); }
};

}  // namespace

// Options that do not go together, and values that cannot work, stop the start with
// the option named; a password in the URL is not shown.
TEST(ServeEventHooks, UsageErrorsNameTheOption)
{
    ScopedTempCwd dir;
    const std::string plain = (dir.path() / "plain").string();
    std::ofstream(plain) << "not a program\n";
    const std::string shared = (dir.path() / "shared-credentials").string();
    std::ofstream(shared) << "hook:secret\n";
    chmod(shared.c_str(), 0644);
    const std::string notUrl = (dir.path() / "not-a-url").string();
    std::ofstream(notUrl) << "hooks.example.net/secret-id\n";
    chmod(notUrl.c_str(), 0600);
    const struct {
        std::vector<std::string> args;
        std::string said;
        int status = 2;  // a usage error; 1: a file that cannot be used
    } cases[] = {
        {{"--on-event", "ftp://user:secret@127.0.0.1/x"}, "--on-event 'ftp://127.0.0.1/x' is not an http:// or https:// URL"},
        {{"--on-event", "127.0.0.1:9/hook"}, "--on-event '127.0.0.1:9/hook' is not"},
        {{"--on-event", "http://hook:secret@127.0.0.1:9/x"}, "give it with --on-event-credentials FILE"},
        {{"--on-event-credentials", shared}, "--on-event-credentials needs --on-event URL"},
        {{"--on-event", "http://127.0.0.1:9/x", "--on-event-credentials", shared}, shared + " is readable by others", 1},
        {{"--on-event", "@" + shared}, "--on-event: the web hook's URL file " + shared + " is readable by others", 1},
        {{"--on-event", "@" + notUrl}, "--on-event @" + notUrl + ": its URL is not a URL"},
        {{"--on-event-exec", "/no/such/program"}, "--on-event-exec: /no/such/program: No such file or directory"},
        {{"--on-event-exec", "no-such-program-anywhere"}, "--on-event-exec: no-such-program-anywhere is not found on PATH"},
        {{"--on-event-exec", plain}, "--on-event-exec: " + plain + " is not executable"},
        {{"--on-event-exec-timeout", "5s"}, "--on-event-exec-timeout needs --on-event-exec PROGRAM"},
        {{"--on-event-exec", "/bin/true", "--on-event-exec-timeout", "0"}, "--on-event-exec-timeout must be at least 1s"},
        {{"--on-event-exec", "/bin/true", "--on-event-exec-timeout", "soon"}, "--on-event-exec-timeout 'soon' is not"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {serve_client::kCtl, "--card", "sim", "serve", "--listen", "127.0.0.1:0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult r = RunProgram(args);
        EXPECT_EQ(r.status, c.status) << c.said << "\n" << r.err;
        EXPECT_TRUE(Contains(r.err, c.said)) << r.err;
        EXPECT_FALSE(Contains(r.err, "secret")) << r.err;
    }
    // Run as root, serve becomes nobody, and so would the program: one only root may
    // run stops the start once root is given up.
    if (geteuid() == 0) {
        const std::string rootOnly = Script(dir.path(), "root-only", "exit 0\n");
        chmod(rootOnly.c_str(), 0700);
        const ProgramResult r = RunProgram({serve_client::kCtl, "--card", "sim", "serve", "--listen", "127.0.0.1:0",
                                            "--on-event-exec", rootOnly},
                                           RunOptions{{"SUDO_UID=", "SUDO_GID="}});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(Contains(r.err, "--on-event-exec: " + rootOnly + " is not executable by nobody, whom serve runs as"))
            << r.err;
    }
}

// One serve with both: the walker's motion is posted (start, then end with the same
// id, the times in order) with a snapshot URL that answers the JPEG, and the program
// gets the same event; the sign-in comes from its file and its password stays out of
// the log.
TEST(ServeEventHooks, MotionIsPostedAndRunWithItsSnapshot)
{
    OpenFolder dir;
    const std::string walk = dir / "walk";
    const std::string seen = dir / "seen";
    const std::string program = Script(dir.dir.path(), "on-event",
                                       "echo \"$1 $2 $3 $FRAMEGRAB_EVENT_SNAPSHOT\" >> " + seen + "\n");
    HookReceiver receiver;
    const std::string url = receiver.url();
    const std::string credentials = dir / "hook-credentials";
    std::ofstream(credentials) << "hook:s3cret\n";
    ASSERT_EQ(chmod(credentials.c_str(), 0600), 0);
    // The URL from a file of its own: its path stays out of the command line and the log.
    const std::string urlFile = dir / "hook-url";
    std::ofstream(urlFile) << url << "\n";
    ASSERT_EQ(chmod(urlFile.c_str(), 0600), 0);
    ServeProcess server({"--motion", "--motion-end", "1s", "--on-event", "@" + urlFile, "--on-event-credentials",
                         credentials, "--on-event-exec", program},
                        {"FRAMEGRAB_SIM_MOTION=" + walk});
    EXPECT_TRUE(Contains(server.log(), "events: posted to " + events::ReceiverOf(url) + "\n")) << server.log();
    EXPECT_FALSE(Contains(server.log(), "/hook")) << server.log();
    ASSERT_TRUE(server.WaitForLog("motion: watching", 5s)) << server.log();
    std::ofstream(walk).put('\n');
    ASSERT_TRUE(receiver.WaitFor(1, 15s)) << server.log();
    std::filesystem::remove(walk);
    ASSERT_TRUE(receiver.WaitFor(2, 15s)) << server.log();
    ASSERT_TRUE(WaitUntil([&] { return Lines(seen).size() >= 2; }, 5s)) << server.log();

    const std::vector<HookReceiver::Request> got = receiver.requests();
    const nlohmann::json start = nlohmann::json::parse(got[0].body), end = nlohmann::json::parse(got[1].body);
    EXPECT_EQ(start["kind"], "motion");
    EXPECT_EQ(start["phase"], "start");
    EXPECT_EQ(end["kind"], "motion");
    EXPECT_EQ(end["phase"], "end");
    EXPECT_EQ(end["id"], start["id"]);
    EXPECT_LT(start["time"].get<std::string>(), end["time"].get<std::string>());
    // At least the second's pause after the walker left before the end was told.
    EXPECT_GE(got[1].when - got[0].when, 1s);
    const std::string id = std::to_string(start["id"].get<uint64_t>());
    const std::string snapshot = server.url("/events/" + id + "/snapshot.jpg");
    ASSERT_EQ(start.value("snapshot", ""), snapshot) << got[0].body;
    const serve_client::Http jpeg = serve_client::Curl(snapshot);
    EXPECT_EQ(jpeg.status, 200);
    EXPECT_EQ(jpeg.body.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_TRUE(Contains(got[0].headers, "Authorization: Basic aG9vazpzM2NyZXQ=")) << got[0].headers;

    const std::vector<std::string> runs = Lines(seen);
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[0], "motion start " + id + " " + snapshot);
    EXPECT_EQ(runs[1], "motion end " + id + " " + snapshot);
    // /state tells both outlets' figures.
    ASSERT_TRUE(WaitUntil([&] {
        const nlohmann::json state = nlohmann::json::parse(serve_client::Curl(server.url("/state")).body);
        return state["events"]["outlets"]["web_hook"]["delivered"] == 2;
    }, 5s));
    const nlohmann::json outlets = nlohmann::json::parse(serve_client::Curl(server.url("/state")).body)["events"]["outlets"];
    EXPECT_EQ(outlets["web_hook"], nlohmann::json::parse(R"({"delivered": 2, "given_up": 0, "dropped": 0})")) << outlets;
    EXPECT_EQ(outlets["exec"], nlohmann::json::parse(R"({"runs": 2, "failed": 0, "dropped": 0})")) << outlets;
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_FALSE(Contains(server.log(), "s3cret")) << server.log();
}

// A receiver that never answers and a program that never ends: serve still answers its
// snapshots and its state at once, kills the program at the bound, and stops at once.
TEST(ServeEventHooks, AHangingReceiverAndProgramHoldNothingUp)
{
    OpenFolder dir;
    const std::string walk = dir / "walk";
    const std::string program = Script(dir.dir.path(), "stuck", "sleep 1000\n");
    HookReceiver receiver(std::vector<int>{});  // never answers
    ServeProcess server({"--motion", "--motion-end", "1s", "--on-event", receiver.url(), "--on-event-exec", program,
                         "--on-event-exec-timeout", "1s"},
                        {"FRAMEGRAB_SIM_MOTION=" + walk});
    ASSERT_TRUE(server.WaitForLog("motion: watching", 5s)) << server.log();
    std::ofstream(walk).put('\n');
    ASSERT_TRUE(receiver.WaitFor(1, 15s)) << server.log();
    for (const char* path : {"/snapshot.jpg", "/state"}) {
        const ProgramResult r = RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time", "3", "-w",
                                            "%{http_code}", server.url(path)});
        EXPECT_EQ(r.out, "200") << path;
    }
    EXPECT_TRUE(server.WaitForLog("on-event-exec: stuck \\(motion start, event [0-9]+\\) ran longer than 1 s: killed", 5s))
        << server.log();
    const nlohmann::json outlets = nlohmann::json::parse(serve_client::Curl(server.url("/state")).body)["events"]["outlets"];
    EXPECT_EQ(outlets["web_hook"]["delivered"], 0) << outlets;
    EXPECT_GE(outlets["exec"]["failed"], 1) << outlets;  // the run killed
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Stop(std::chrono::seconds(10)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
}
