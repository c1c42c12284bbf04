// framegrab-ctl as a shell runs it: exit statuses and messages, frames in files and on
// standard output, faults of the card model, a full disk, a reader that goes away, and
// Ctrl+C in the middle of a series.

#include <gtest/gtest.h>

#include <ctime>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "card/ports.h"
#include "frame/bitmap.h"
#include "frame/frame_buffer.h"
#include "capture/card.h"
#include "capture/grab.h"
#include "sim/card_model.h"
#include "support/background_process.h"
#include "support/files.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kCtl = FRAMEGRAB_CTL;
constexpr size_t kFrameBytes = 720 * 570 * 2;

ProgramResult Ctl(std::vector<std::string> args, RunOptions options = {})
{
    args.insert(args.begin(), kCtl);
    options.env.push_back("FRAMEGRAB_CARD=sim");
    return RunProgram(args, options);
}

// Names in the directory, sorted.
std::vector<std::string> Files(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The frame the model delivers on input 1 from its power-on state, as the tool reads it.
std::vector<uint8_t> ModelFrame(bool half = false)
{
    capture::Card opened({.options = {.card = "sim"}, .right = capture::PortRight::kAskInThread});
    opened.Model()->SetFrameTime(std::chrono::microseconds(0));
    opened.bus().BasePort = kCardBasePort;
    GrabFrame(opened.bus());
    FrameMemory memory;
    ReadFrameInto(opened.bus(), memory.rows(), half);
    const auto* bytes = reinterpret_cast<const uint8_t*>(memory.data());
    return {bytes, bytes + FrameMemory::kBytes};
}

TEST(CtlCommandLine, MistakesExitTwoSayingWhatWasWrongAndWhereHelpIs)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "no command given (see 'framegrab-ctl --help')"},
        {{"grab"}, "'grab' is not a command"},
        {{"--card", "pci", "status"}, "--card 'pci' is not one of ports, sim"},
        {{"--frobnicate", "status"}, "unknown option '--frobnicate'"},
        {{"--trace"}, "option '--trace' needs a value"},
        {{"input", "5"}, "input '5' is not one of 1, 2, 3, 4, svideo, svideo-off (see 'framegrab-ctl input --help')"},
        {{"set", "brightness", "256"}, "value '256' is not a number in 0-255"},
        {{"set", "brightness", "-1"}, "value '-1' is not a number"},
        {{"set", "hue", "3"}, "'hue' is not one of brightness, contrast, saturation"},
        {{"reg", "get", "0x20"}, "register '0x20' is not a number in 0-31 (or 0x00-0x1F)"},
        {{"reg", "set", "0x05"}, "'reg' needs more arguments"},
        {{"reg", "get", "1", "2"}, "'reg' does not take '2'"},
        {{"reg", "peek"}, "'peek' is not one of get, set, dump"},
        {{"snap", "-n", "3", "-o", "x.png"}, "needs a frame number"},
        {{"snap", "-o", "x.gif"}, "the file type is chosen by the extension"},
        {{"snap", "-o", "x%s.png"}, "'%s' is not known"},
        {{"snap", "-i", "soon"}, "interval 'soon' is not a number of seconds"},
        {{"snap", "-n", "0"}, "count '0' is not a number"},
        {{"snap", "--loop"}, "unknown option '--loop'"},
        {{"snap", "-n"}, "option '-n' needs a value"},
        {{"snap", "extra"}, "'snap' does not take 'extra'"},
        {{"record", "rec", "--until", "18:00", "--for", "1h"}, "--until and --for both say when to stop: give one"},
    };
    for (const Case& c : cases) {
        const ProgramResult r = Ctl(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.err.rfind("framegrab-ctl: ", 0), 0u) << r.err;
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(Contains(r.err, "--help")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(CtlCommandLine, HelpForTheToolAndEveryCommandAndTheVersion)
{
    for (const char* command : {"", "status", "init", "input", "set", "reg", "snap", "stream"}) {
        std::vector<std::string> args;
        if (*command) args.push_back(command);
        args.push_back("--help");
        const ProgramResult r = Ctl(args);
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.out.rfind("Usage: framegrab-ctl ", 0), 0u) << command << r.out;
        EXPECT_EQ(r.err, "");
    }
    const ProgramResult version = Ctl({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("framegrab-ctl [0-9]+\\.[0-9]+\\.[0-9]+\n")));
}

// The manual pages are the programs: every option that a command's --help names is in
// its manual page, as man renders it.
TEST(CtlCommandLine, EveryOptionOfEveryCommandIsInItsManualPage)
{
    const auto rendered = [](const std::string& page) {
        const ProgramResult man = RunProgram({"/usr/bin/env", "MANWIDTH=250", "/usr/bin/man", "-l", page});
        std::string text = man.out;
        // man's hyphen (U+2010) where a word is broken or a hyphen stands: as typed.
        for (size_t at; (at = text.find("\xE2\x80\x90")) != std::string::npos;) text.replace(at, 3, "-");
        return text;
    };
    const std::string ctlPage = rendered(std::string(FRAMEGRAB_SOURCE_DIR) + "/data/framegrab-ctl.1");
    const std::string windowPage = rendered(std::string(FRAMEGRAB_SOURCE_DIR) + "/data/framegrab.1");
    ASSERT_TRUE(Contains(ctlPage, "framegrab-ctl")) << "man rendered nothing";
    struct Page {
        std::vector<std::string> help;  // the program and its arguments
        const std::string& page;
    };
    std::vector<Page> pages;
    for (const char* command : {"", "status", "init", "input", "set", "get", "list", "reg", "snap", "stream", "serve",
                                "camera", "record"}) {
        std::vector<std::string> help = {kCtl};
        if (*command) help.push_back(command);
        help.push_back("--help");
        pages.push_back({help, ctlPage});
    }
    pages.push_back({{FRAMEGRAB_BIN, "--help"}, windowPage});
    const std::regex option("--[a-z][a-z0-9-]*[a-z0-9]");
    for (const Page& p : pages) {
        const ProgramResult help = RunProgram(p.help, {.env = {"QT_QPA_PLATFORM=offscreen"}});
        ASSERT_EQ(help.status, 0) << p.help[1] << ": " << help.err;
        for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator(); ++it) {
            const std::string name = it->str();
            EXPECT_TRUE(std::regex_search(p.page, std::regex(name + "([^a-z0-9-]|$)")))
                << name << " (" << p.help[p.help.size() - 2] << " --help) is not in its manual page";
        }
    }
}

// record --until HH:MM says when it will stop: a time already past today is tomorrow's,
// and the line says so with the date.
TEST(CtlCommands, RecordUntilSaysWhenItStops)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    if (local.tm_hour == 0 && local.tm_min < 3) GTEST_SKIP() << "a minute ago was yesterday";
    const std::time_t earlier = now - 120;
    std::tm at{};
    localtime_r(&earlier, &at);
    char hhmm[8], tomorrow[16];
    std::strftime(hhmm, sizeof hhmm, "%H:%M", &at);
    std::tm next = local;
    next.tm_mday += 1;
    next.tm_isdst = -1;
    const std::time_t nextDay = mktime(&next);
    localtime_r(&nextDay, &next);
    std::strftime(tomorrow, sizeof tomorrow, "%Y-%m-%d", &next);
    const ScopedTempCwd dir;
    const ProgramResult r = RunProgram({"/usr/bin/timeout", "-s", "INT", "3", kCtl, "--card", "sim", "record", "rec", "--until", hhmm});
    EXPECT_TRUE(Contains(r.err, std::string("recording until ") + tomorrow + " " + hhmm + ":00 (local time; tomorrow, in 23 h "))
        << r.err;
}

// What `record rec --until TEXT` says first, in the time zone given: its "recording
// until" line (then it is stopped), or its refusal.
std::string RecordUntil(const std::string& text, const std::string& tz)
{
    BackgroundProcess record({kCtl, "--card", "sim", "record", "rec", "--until", text}, {"TZ=" + tz});
    record.WaitForLog("recording until .*\n|framegrab-ctl: .*\n", std::chrono::seconds(20));
    record.Stop(SIGINT, std::chrono::seconds(20));
    const std::string& log = record.log();
    std::smatch line;
    return std::regex_search(log, line, std::regex("(recording until .*|framegrab-ctl: --until.*)")) ? line[1].str() : log;
}

// --until takes a date (with a T or a blank before the time) for a time further than a
// day; a time alone is the next such time, refused when that is more than 24 h away,
// which only a day the clocks go back has. The zone here has that day today: summer
// time from midnight until half an hour from now (a real zone's change cannot be
// waited for), put where noon is now, so that every time below is today's.
TEST(CtlCommands, RecordUntilTakesADateAndATimeOnlyWithinADay)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const int offset = 11 - utc.tm_hour;  // winter time 11:xx, summer time 12:xx
    const std::time_t summerNow = now + (offset + 1) * 3600;
    std::tm summer{}, ends{};
    gmtime_r(&summerNow, &summer);
    const std::time_t endsAt = summerNow + 30 * 60;
    gmtime_r(&endsAt, &ends);
    char rule[96];
    std::snprintf(rule, sizeof rule, "XST%dXDT,%d/0,%d/%02d:%02d:%02d", -offset, summer.tm_yday, summer.tm_yday, ends.tm_hour,
                  ends.tm_min, ends.tm_sec);
    // Wall-clock times of summer time, whole minutes back from now; the dates in UTC+1.
    const auto wall = [&](int minutesBack, const char* format) {
        const std::time_t at = summerNow - summer.tm_sec - minutesBack * 60;
        std::tm tm{};
        gmtime_r(&at, &tm);
        char text[32];
        std::strftime(text, sizeof text, format, &tm);
        return std::string(text);
    };
    const std::time_t tomorrowAt = summerNow + 24 * 3600;
    std::tm tomorrow{};
    gmtime_r(&tomorrowAt, &tomorrow);
    char tomorrowDate[16];
    std::strftime(tomorrowDate, sizeof tomorrowDate, "%Y-%m-%d", &tomorrow);
    const std::string today = wall(0, "%Y-%m-%d");
    const std::string far = wall(40, "%H:%M"), near = wall(5, "%H:%M");
    struct Case {
        std::string text, tz, line;  // line: a regular expression
    };
    const Case cases[] = {
        // 40 minutes ago in summer time comes again only tomorrow, in winter time.
        {far, rule,
         "framegrab-ctl: --until '" + far + "' is more than 24 h away \\(the clocks go back before; give the date: --until " +
             tomorrowDate + "T" + far + "\\) \\(see 'framegrab-ctl record --help'\\)"},
        {std::string(tomorrowDate) + "T" + far, rule,
         "recording until " + std::string(tomorrowDate) + " " + far + ":00 \\(local time; tomorrow, in 24 h 2[01] min\\)"},
        // 5 minutes ago comes again when the clocks have gone back: in 55 minutes.
        {near, rule, "recording until " + today + " " + near + ":00 \\(local time; today, in 5[45] min\\)"},
        {std::string(tomorrowDate) + " 12:00", "UTC0", "recording until " + std::string(tomorrowDate) + " 12:00:00 \\(local time; tomorrow, in .*\\)"},
        {"2099-12-31T23:59:59Z", "UTC0", "recording until 2099-12-31 23:59:59 \\(local time; on that day, in .*\\)"},
        {"2099-02-29T12:00", "UTC0", "framegrab-ctl: --until '2099-02-29T12:00' is not a date and time.*"},
        {"2099-02-28 25:00", "UTC0", "framegrab-ctl: --until '2099-02-28 25:00' is not HH:MM\\[:SS\\] or YYYY-MM-DD\\[T\\| \\]HH:MM\\[:SS\\]\\[Z\\].*"},
        {"12:60", "UTC0", "framegrab-ctl: --until '12:60' is not HH:MM.*"},
        {"18", "UTC0", "framegrab-ctl: --until '18' is not HH:MM.*"},
        {"18:00Z", "UTC0", "framegrab-ctl: --until '18:00Z' is not HH:MM.*"},
        {"2099-01-01x12:00", "UTC0", "framegrab-ctl: --until '2099-01-01x12:00' is not HH:MM.*"},
        {"2001-01-01T12:00", "UTC0", "framegrab-ctl: --until lies in the past.*"},
    };
    const ScopedTempCwd dir;
    for (const Case& c : cases) {
        const std::string line = RecordUntil(c.text, c.tz);
        EXPECT_TRUE(std::regex_match(line, std::regex(c.line))) << c.text << " in " << c.tz << ": " << line;
    }
}

TEST(CtlCommands, StatusAndRegistersOnTheModel)
{
    const ProgramResult status = Ctl({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out,
              "Card: present at 0x320 (status 0x90)\nDecoder status: 0x21\nSignal: yes\n"
              "50 Hz fields: yes\nColour: yes\nInput: composite 1\nBrightness: 128\nContrast: 71\nSaturation: 64\n");
    EXPECT_EQ(Ctl({"reg", "get", "0x0B"}).out, "0x47\n");
    EXPECT_EQ(Ctl({"reg", "get", "31"}).out, "0x21\n");
    const ProgramResult dump = Ctl({"reg", "dump"});
    EXPECT_EQ(dump.status, 0);
    EXPECT_EQ(std::count(dump.out.begin(), dump.out.end(), '\n'), 32);
    EXPECT_TRUE(Contains(dump.out, "0x02: 0xC0\n0x03: 0x00\n")) << dump.out;
    EXPECT_TRUE(Contains(dump.out, "0x1F: 0x21\n"));

    const ProgramResult noSignal = Ctl({"status"}, {.env = {"FRAMEGRAB_SIM_FAULT=no-signal"}});
    EXPECT_TRUE(Contains(noSignal.out, "Decoder status: 0x40\nSignal: no\n50 Hz fields: no\nColour: no\n"));
}

TEST(CtlCommands, CardFaultsExitOneNamingTheStepAndLeaveNoFile)
{
    struct Case {
        const char* fault;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {"silent-decoder", {"init"}, "no acknowledge after the address byte 0x48 while writing register 0x00"},
        {"silent-decoder", {"reg", "get", "0x1F"}, "no acknowledge after the address byte 0x48 while reading register 0x1F"},
        {"silent-decoder", {"set", "brightness", "9"}, "while writing register 0x0A"},
        {"stuck-busy", {"snap", "-o", "x.bmp"}, "The card did not finish capturing a frame"},
        {"stuck-busy", {"stream", "-n", "1"}, "The card did not finish capturing a frame"},
        {"no-card", {"snap", "-o", "x.png"}, "No card answers at 0x320 (status 0xFF)"},
        {"no-card", {"status"}, ""},
    };
    for (const Case& c : cases) {
        ScopedTempCwd dir;
        const ProgramResult r = Ctl(c.args, {.env = {std::string("FRAMEGRAB_SIM_FAULT=") + c.fault}});
        EXPECT_EQ(r.status, 1) << c.fault << " " << c.args[0];
        if (c.message.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.rfind("framegrab-ctl: ", 0), 0u) << r.err;
            EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
        }
        EXPECT_TRUE(Files(dir.path()).empty()) << c.fault;
    }
    EXPECT_EQ(Ctl({"status"}, {.env = {"FRAMEGRAB_SIM_FAULT=no-card"}}).out, "Card: none at 0x320 (status 0xFF)\n");
}

// The habits of capture tools: controls read back and listed with their ranges, the
// input and controls given to snap and stream (each run of the model starts from
// power-on), global options after the command, and another base port.
TEST(CtlCommands, ControlsListedReadAndGivenToACapture)
{
    ScopedTempCwd dir;
    EXPECT_EQ(Ctl({"get", "brightness"}).out, "brightness: 128\n");
    EXPECT_EQ(Ctl({"get", "input"}).out, "input: 1\n");
    const ProgramResult list = Ctl({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_TRUE(Contains(list.out, "  brightness 0x0a (int)  : min=0 max=255 step=1 default=128 value=128\n")) << list.out;
    EXPECT_TRUE(Contains(list.out, "       input 0x02 (menu) : 1 2 3 4 svideo default=1 value=1\n")) << list.out;
    EXPECT_EQ(Ctl({"get", "hue"}).status, 2);

    // --input 3 and --set before the first frame: the grid of input 3, darkened.
    const ProgramResult plain = Ctl({"stream", "-n", "1", "--input", "3"});
    const ProgramResult dark = Ctl({"stream", "-n", "1", "--input", "3", "--set", "brightness=20"});
    const ProgramResult input1 = Ctl({"stream", "-n", "1"});
    ASSERT_EQ(plain.out.size(), kFrameBytes);
    ASSERT_EQ(dark.out.size(), kFrameBytes);
    EXPECT_NE(plain.out, input1.out);
    EXPECT_NE(plain.out, dark.out);
    ASSERT_EQ(Ctl({"--trace", "t.txt", "snap", "-o", "x.bmp", "--input", "svideo", "--set", "contrast=0x10"}).status, 0);
    const ProgramResult expected = Ctl({"--trace", "e.txt", "input", "svideo"});
    const std::vector<std::string> snapLines = Lines("t.txt"), inputLines = Lines("e.txt");
    ASSERT_GT(snapLines.size(), inputLines.size());
    EXPECT_EQ(std::vector<std::string>(snapLines.begin(), snapLines.begin() + inputLines.size()), inputLines)
        << "the input is written first, as the input command writes it";
    EXPECT_EQ(Ctl({"snap", "-o", "y.bmp", "--set", "hue=3"}).status, 2);

    // Options after the command, and a hint for a file name without -o.
    EXPECT_EQ(RunProgram({kCtl, "status", "--card", "sim"}).status, 0);
    const ProgramResult named = Ctl({"snap", "picture.png"});
    EXPECT_EQ(named.status, 2);
    EXPECT_TRUE(Contains(named.err, "to name the file, use -o picture.png")) << named.err;

    // A card jumpered to 0x300: the model answers there, the lock is its own.
    const ProgramResult at300 = Ctl({"status", "--base-port", "0x300"});
    EXPECT_EQ(at300.status, 0) << at300.err;
    EXPECT_TRUE(Contains(at300.out, "Card: present at 0x300 (status 0x90)")) << at300.out;
    ASSERT_EQ(Ctl({"--base-port", "0x300", "--trace", "b.txt", "init"}).status, 0);
    EXPECT_EQ(Lines("b.txt")[0], "W8 0x0300 0x03");
    EXPECT_EQ(Ctl({"--base-port", "0x321", "status"}).status, 2);
}

TEST(CtlSnap, FullDiskLeavesTheOldFileAndNothingBesideIt)
{
    ScopedTempCwd dir;
    WriteFile("x.bmp", {'o', 'l', 'd'});
    const ProgramResult r = Ctl({"snap", "-o", "x.bmp"}, {.fileSizeLimit = 100'000});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "framegrab-ctl: cannot write x.bmp: File too large")) << r.err;
    EXPECT_EQ(Files(dir.path()), std::vector<std::string>{"x.bmp"});
    EXPECT_EQ(ReadFile("x.bmp"), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

// The tool replaces what the window's SAVE would: not a file without write permission
// (root included), and through a symbolic link its target, whole or not at all.
TEST(CtlSnap, ReadOnlyFilesAreKeptAndLinksWrittenThrough)
{
    ScopedTempCwd dir;
    WriteFile("ro.png", {'o', 'l', 'd'});
    chmod("ro.png", 0444);
    const ProgramResult ro = Ctl({"snap", "-o", "ro.png"});
    EXPECT_EQ(ro.status, 1);
    EXPECT_TRUE(Contains(ro.err, "framegrab-ctl: cannot write ro.png: Permission denied")) << ro.err;
    EXPECT_EQ(ReadFile("ro.png"), (std::vector<uint8_t>{'o', 'l', 'd'}));

    fs::create_directory("real");
    WriteFile("real/target.bmp", {'o', 'l', 'd'});
    fs::create_symlink("real/target.bmp", "link.bmp");
    fs::create_symlink("real/new.bmp", "dangling.bmp");
    for (const char* link : {"link.bmp", "dangling.bmp"}) {
        const ProgramResult r = Ctl({"snap", "-o", link});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_symlink(link)) << link << " is no longer a link";
    }
    EXPECT_EQ(ReadFile("real/target.bmp").size(), 820'866u);
    EXPECT_EQ(ReadFile("real/new.bmp").size(), 820'866u);
    EXPECT_EQ(Files(dir.path() / "real"), (std::vector<std::string>{"new.bmp", "target.bmp"}));

    // A link to a read-only file is refused like the file.
    fs::create_symlink("ro.png", "ro-link.png");
    EXPECT_EQ(Ctl({"snap", "-o", "ro-link.png"}).status, 1);
    EXPECT_EQ(ReadFile("ro.png"), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

TEST(CtlSnap, PngHoldsTheFramePixelsWidenedAsTheWindowDrawsThem)
{
    if (access("/usr/bin/convert", X_OK) != 0) GTEST_SKIP() << "ImageMagick is not installed";
    ScopedTempCwd dir;
    for (const bool half : {false, true}) {
        std::vector<std::string> args = {"snap", "-o", "x.png"};
        if (half) args.push_back("--half");
        ASSERT_EQ(Ctl(args).status, 0);
        // The 5-6-5 depth is recorded: an sBIT chunk of 5, 6 and 5 significant bits.
        const std::vector<uint8_t> file = ReadFile("x.png");
        const std::string bytes(file.begin(), file.end());
        EXPECT_TRUE(Contains(bytes, std::string("sBIT\x05\x06\x05", 7)));
        const ProgramResult decoded = RunProgram({"/usr/bin/convert", "x.png", "-depth", "8", "rgb:-"});
        ASSERT_EQ(decoded.out.size(), 720u * 570 * 3);
        const std::vector<uint8_t> frame = ModelFrame(half);
        Bitmap bmp = Bitmap::CreateFrame();
        FrameMemory memory;
        std::memcpy(memory.data(), frame.data(), frame.size());
        CopyFrameToBitmap(memory.rows(), bmp);
        std::vector<uint8_t> row(720 * 3);
        for (int y = 0; y < 570; ++y) {
            bmp.RowToRgb(y, row.data());
            ASSERT_EQ(decoded.out.compare(static_cast<size_t>(y) * row.size(), row.size(),
                                          reinterpret_cast<const char*>(row.data()), row.size()),
                      0)
                << "row " << y << (half ? " (half)" : "");
        }
    }
}

TEST(CtlSnap, SeriesNamesFramesAndRunsTheCommandAfterEach)
{
    ScopedTempCwd dir;
    fs::create_directory("~copies");
    const ProgramResult r = Ctl({"snap", "-n", "3", "-o", "f%t-%03d.bmp", "--exec", "cp -t ~copies \"$1\""});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> names = Files(dir.path());
    ASSERT_EQ(names.size(), 4u);  // and copies/
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::regex_match(names[i], std::regex("f[0-9]{8}-[0-9]{6}-[0-9]{3}-00" + std::to_string(i + 1) + "\\.bmp")))
            << names[i];
        EXPECT_EQ(ReadFile(names[i]).size(), 820'866u);
        EXPECT_EQ(ReadFile("~copies/" + names[i]), ReadFile(names[i]));
    }
    const ProgramResult failing = Ctl({"snap", "-o", "g.jpg", "--exec", "false"});
    EXPECT_EQ(failing.status, 1);
    EXPECT_TRUE(Contains(failing.err, "--exec command exited with status 1 for g.jpg")) << failing.err;
}

TEST(CtlSnap, CtrlCEndsASeriesAfterTheFrameInProgressWithEveryFileWhole)
{
    ScopedTempCwd dir;
    const pid_t child = fork();
    if (child == 0) {
        setenv("FRAMEGRAB_CARD", "sim", 1);
        execl(kCtl.c_str(), kCtl.c_str(), "snap", "-n", "1000", "-o", "f%04d.bmp", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Until three files are there (each is renamed into place whole), at most 20 s.
    for (int i = 0; i < 4000 && Files(dir.path()).size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(Files(dir.path()).size(), 3u) << "the series did not get going";
    kill(child, SIGINT);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::vector<std::string> names = Files(dir.path());
    EXPECT_LT(names.size(), 1000u);
    for (size_t i = 0; i < names.size(); ++i) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "f%04zu.bmp", i + 1);
        EXPECT_EQ(names[i], expected);
        EXPECT_EQ(ReadFile(names[i]).size(), 820'866u) << names[i];
    }
}

// Milliseconds of the day from a %t capture time in a file name (...-HHMMSS-mmm.bmp).
long CaptureMs(const std::string& name)
{
    std::smatch m;
    if (!std::regex_search(name, m, std::regex("-([0-9]{2})([0-9]{2})([0-9]{2})-([0-9]{3})\\.")))
        return -1;
    return ((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 + std::stol(m[4]);
}

// A time-lapse keeps its grid: frames on start + k x interval; a slot missed while the
// command after frame 2 ran is skipped, never made up for by frames back to back.
TEST(CtlSnap, IntervalKeepsItsGridAndSkipsMissedSlots)
{
    ScopedTempCwd dir;
    const ProgramResult r = Ctl({"snap", "-n", "5", "-i", "0.25", "-o", "f%d-%t.bmp", "--exec",
                                 "case \"$1\" in f2-*) sleep 0.6;; esac"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "framegrab-ctl: frame 3 missed its time")) << r.err;
    std::vector<std::string> names = Files(dir.path());
    ASSERT_EQ(names.size(), 5u);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return a[1] < b[1]; });
    const long first = CaptureMs(names[0]);
    ASSERT_GE(first, 0) << names[0];
    std::vector<long> slots;
    for (const std::string& name : names) {
        long offset = CaptureMs(name) - first;
        if (offset < 0) offset += 24 * 3600 * 1000;  // past midnight
        const long slot = (offset + 125) / 250;
        // Within the slot's half interval (a loaded machine starts a capture late now
        // and then, the first one too); drift and bunching show in the slots below.
        EXPECT_NEAR(offset, slot * 250, 120) << name << " is off the grid";
        slots.push_back(slot);
    }
    // Frames 1 and 2 on slots 0 and 1; frame 2's command ran past slots 2 and 3 (to
    // about 0.85 s), so frame 3 comes on a later slot, and never two frames on one.
    ASSERT_EQ(slots.size(), 5u);
    EXPECT_EQ(slots[0], 0);
    EXPECT_EQ(slots[1], 1);
    EXPECT_GE(slots[2], 4) << "frame 3 was taken late instead of at a slot of its own";
    for (size_t i = 1; i < slots.size(); ++i) EXPECT_GT(slots[i], slots[i - 1]) << "two frames on one slot";
}

TEST(CtlSnap, ExecGetsTheFileNameOnceAsItsFirstArgument)
{
    ScopedTempCwd dir;
    const ProgramResult r = Ctl({"snap", "-o", "a b.png", "--exec", "printf '<%s>' \"$@\"; printf '[%s]' \"$1\""});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "<a b.png>[a b.png]");
}

// `framegrab-ctl stream` on the card model with no end, its standard output and error
// into pipes whose read ends the caller gets (out[0], err[0]); its PID, or -1.
pid_t StartStream(int out[2], int err[2])
{
    if (pipe(out) != 0 || pipe(err) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        setenv("FRAMEGRAB_CARD", "sim", 1);
        execl(kCtl.c_str(), kCtl.c_str(), "stream", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    return child;
}

// Ctrl+C (or a SIGTERM) ends a stream with no end after the frame in progress: status 0,
// only whole frames on standard output, and one line saying how many.
TEST(CtlStream, CtrlCEndsItAfterAWholeFrameWithStatusZero)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        int out[2], err[2];
        const pid_t child = StartStream(out, err);
        ASSERT_GT(child, 0);
        // Two frames in, then the signal; everything after it is read to the end.
        std::string received;
        char buffer[65536];
        while (received.size() < 2 * kFrameBytes) {
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
        }
        kill(child, signal);
        received += ReadAll(out[0]);
        const std::string errors = ReadAll(err[0]);
        close(out[0]);
        close(err[0]);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << errors;
        EXPECT_GE(received.size(), 2 * kFrameBytes);
        EXPECT_EQ(received.size() % kFrameBytes, 0u) << "a frame cut short";
        EXPECT_EQ(errors, "framegrab-ctl: stopped after " + std::to_string(received.size() / kFrameBytes) + " frames\n");
    }
}

TEST(CtlStream, ExactlyTheFramesAndAFfmpegReadsThem)
{
    ScopedTempCwd dir;
    const ProgramResult r = Ctl({"--trace", "t.txt", "stream", "-n", "3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.size(), 3 * kFrameBytes);
    const std::vector<uint8_t> frame = ModelFrame();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.out.compare(i * kFrameBytes, kFrameBytes, reinterpret_cast<const char*>(frame.data()), kFrameBytes), 0);

    if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
    const ProgramResult ffmpeg = RunProgram(
        {"/bin/sh", "-c",
         kCtl + " stream -n 3 | /usr/bin/ffmpeg -hide_banner -nostats -f rawvideo -pixel_format rgb565le "
                "-video_size 720x570 -framerate 25 -i - -f framemd5 -"},
        {.env = {"FRAMEGRAB_CARD=sim"}});
    EXPECT_EQ(ffmpeg.status, 0) << ffmpeg.err;
    std::regex frameLine("\n0, +[0-9]+, +[0-9]+, +1, +820800, [0-9a-f]{32}");
    EXPECT_EQ(std::distance(std::sregex_iterator(ffmpeg.out.begin(), ffmpeg.out.end(), frameLine), {}), 3) << ffmpeg.out;
}

TEST(CtlStream, AReaderThatGoesAwayEndsItQuietly)
{
    ScopedTempCwd dir;
    const ProgramResult piped = RunProgram(
        {"/bin/sh", "-c", "{ " + kCtl + " stream 2>err.txt; echo $? >status.txt; } | head -c 1000000 | wc -c"},
        {.env = {"FRAMEGRAB_CARD=sim"}, .cwd = dir.path().string()});
    EXPECT_EQ(piped.out, "1000000\n");
    EXPECT_EQ(ReadFile((dir.path() / "status.txt").string()), (std::vector<uint8_t>{'0', '\n'}));
    EXPECT_TRUE(ReadFile((dir.path() / "err.txt").string()).empty());
}

}  // namespace

namespace {

// Numbers are read as a person means them: a leading zero is decimal (0800 is the
// card's usual 0x320), never octal (01000 would be 0x200 in octal, a valid base port;
// as decimal 1000 it is not a multiple of 0x10 and is refused).
TEST(CtlCommandLine, NumbersWithALeadingZeroAreDecimalNeverOctal)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string said;
    };
    const Case cases[] = {
        {{"--base-port", "0800", "status"}, 0, "Card: present at 0x320 "},
        {{"--base-port=0768", "status"}, 0, "Card: present at 0x300 "},
        {{"--base-port", "0x0300", "status"}, 0, "Card: present at 0x300 "},
        {{"--base-port", "01000", "status"}, 2, "--base-port must be a multiple of 0x10"},
        {{"--base-port", "0800x", "status"}, 2, "--base-port '0800x' is not a number in 256-1008 (or 0x100-0x3F0)"},
        {{"--base-port", "+800", "status"}, 2, "--base-port '+800' is not a number"},
        {{"reg", "get", "010"}, 0, "0x80\n"},  // register 10 = 0x0A, brightness (octal: 8)
        {{"snap", "-n", "0x2", "-o", "x%d.png"}, 2, "count '0x2' is not a number in 1-100000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ScopedTempCwd dir;
        const ProgramResult r = Ctl(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(Contains(c.status == 0 ? r.out : r.err, c.said)) << r.out << r.err;
    }
}

// A trace the system does not take (a full disk) ends the run with the file and the
// reason and status 1, whether it shows at the end of a short command or in the middle
// of a stream's read-outs; never a run that looks whole with its trace cut.
TEST(CtlTrace, AWriteErrorEndsTheRunWithTheReason)
{
    const std::string said = "framegrab-ctl: Cannot write the port trace file /dev/full: No space left on device\n";
    const ProgramResult status = Ctl({"status"}, {.env = {"FRAMEGRAB_PORT_TRACE=/dev/full"}});
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.err, said);
    const ProgramResult stream = Ctl({"--trace", "/dev/full", "stream", "-n", "3"});
    EXPECT_EQ(stream.status, 1);
    EXPECT_EQ(stream.err, said);
    EXPECT_LT(stream.out.size(), 3 * kFrameBytes);
}

// Ctrl+C ends a stream whose reader takes nothing (a player that hangs, a pipe nobody
// reads): within a second or two, status 0, saying that the last frame is cut short.
TEST(CtlStream, CtrlCEndsItEvenWhenTheReaderTakesNothing)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        int out[2], err[2];
        const pid_t child = StartStream(out, err);
        ASSERT_GT(child, 0);
        // The pipe fills (64 KiB of the first frame) and the tool waits for room: the
        // read end stays open and is never read.
        int queued = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            ioctl(out[0], FIONREAD, &queued);
            if (queued >= 65536) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_GE(queued, 65536) << "the tool never filled the pipe";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // well inside its wait
        const auto sent = std::chrono::steady_clock::now();
        kill(child, signal);
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - sent < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto took = std::chrono::steady_clock::now() - sent;
        if (ended == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        const std::string errors = ReadAll(err[0]);
        close(out[0]);
        close(err[0]);
        ASSERT_EQ(ended, child) << "still running 5 s after the signal";
        EXPECT_LT(took, std::chrono::milliseconds(2500));
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << errors;
        EXPECT_EQ(errors,
                  "framegrab-ctl: the reader took nothing for a second after the stop: frame 1 is cut short\n"
                  "framegrab-ctl: stopped after 0 frames\n");
    }
}

// Started as root by sudo, serve becomes the user sudo names; ids that sudo would never
// write refuse the start (status 2, naming the variable) instead of becoming root's
// user or group (a garbled SUDO_GID read as 0 gave group root).
TEST(CtlServe, GarbledSudoIdsRefuseTheStartNeverRootsIds)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs a run as root";
    struct Case {
        const char* uid;
        const char* gid;
        const char* named;
    };
    const Case cases[] = {
        {"1000", "abc", "SUDO_GID 'abc'"}, {"1000", "", "SUDO_GID ''"},       {"1000", "0", "SUDO_GID '0'"},
        {"1000", "-1", "SUDO_GID '-1'"},   {"1000", "1000x", "SUDO_GID '1000x'"}, {"1e3", "1000", "SUDO_UID '1e3'"},
        {"4294967295", "1000", "SUDO_UID '4294967295'"}, {"", "1000", "SUDO_UID ''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.uid) + " " + c.gid);
        const ProgramResult r = RunProgram({"/usr/bin/timeout", "20", kCtl, "serve", "--listen", "127.0.0.1:0"},
                                           {.env = {"FRAMEGRAB_CARD=sim", std::string("SUDO_UID=") + c.uid,
                                                    std::string("SUDO_GID=") + c.gid}});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(Contains(r.err, std::string(c.named) + " is not a user or group id other than root's; give the user "
                                                           "to run as with --user NAME"))
            << r.err;
        EXPECT_FALSE(Contains(r.err, "serving the card")) << r.err;
    }
}

TEST(CtlSnap, ProgressOnATerminalOnlyOneUpdatingLine)
{
    ScopedTempCwd dir;
    // On a terminal (script(1) gives the tool one): one line, rewritten per frame.
    const ProgramResult tty = RunProgram(
        {"/usr/bin/script", "-q", "-e", "-c", kCtl + " snap -n 3 -o f%d.bmp", "/dev/null"}, {.env = {"FRAMEGRAB_CARD=sim"}});
    EXPECT_EQ(tty.status, 0) << tty.out;
    for (const char* step : {"\rframe 1/3 ", "\rframe 2/3 ", "\rframe 3/3 "})
        EXPECT_NE(tty.out.find(step), std::string::npos) << step << " in " << tty.out;
    EXPECT_TRUE(std::regex_search(tty.out, std::regex("frame 3/3  [0-9.]+ fps  0:00 left"))) << tty.out;
    // Elsewhere, nothing.
    const ProgramResult piped = Ctl({"snap", "-n", "3", "-o", "g%d.bmp"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
}

}  // namespace
