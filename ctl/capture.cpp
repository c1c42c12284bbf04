// The frame commands: snap (frames to files) and stream (raw frames to standard
// output). Each frame is one capture and one read-out, as the window's live view.

#include <bit>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <algorithm>
#include <climits>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "card/hardware_backend.h"
#include "frame/bitmap.h"
#include "frame/frame_buffer.h"
#include "output/atomic_file.h"
#include "output/bmp_file.h"
#include "output/jpeg_file.h"
#include "output/png_file.h"
#include "ctl/cli.h"
#include "ctl/commands.h"
#include "ctl/file_pattern.h"
#include "ctl/options.h"
#include "ctl/session.h"

static_assert(std::endian::native == std::endian::little,
              "stream writes the frame memory as it is: RGB 5-6-5 little-endian");

namespace ctl {

namespace {

using Clock = std::chrono::steady_clock;

// One line on the terminal that says how far a series has come.
class Progress {
public:
    Progress(unsigned count, double interval)
        : count_(count), interval_(interval), shown_(count > 1 && isatty(STDERR_FILENO)), start_(Clock::now())
    {
    }
    ~Progress()
    {
        if (shown_ && drawn_) std::fputc('\n', stderr);
    }
    void FrameDone(unsigned done)
    {
        if (!shown_) return;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        const double fps = elapsed > 0 ? done / elapsed : 0;
        const double each = interval_ > 0 ? interval_ : (done ? elapsed / done : 0);
        const long left = static_cast<long>(each * (count_ - done) + 0.5);
        std::fprintf(stderr, "\rframe %u/%u  %.1f fps  %ld:%02ld left ", done, count_, fps, left / 60, left % 60);
        std::fflush(stderr);
        drawn_ = true;
    }

private:
    unsigned count_;
    double interval_;
    bool shown_;
    bool drawn_ = false;
    Clock::time_point start_;
};

// Runs the operator's command with the file's name as $1; its status, -1 if it could
// not be run.
int RunAfterFrame(const std::string& command, const std::string& file, uint16_t basePort)
{
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // The command gets neither the port right (the kernel would hand it on across
        // exec) nor the card lock (its file is closed on exec).
        card::GiveBackPortRight(basePort);
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGXFSZ, SIG_DFL);
        // The file is $1 of the command, once: 'cp -t /srv/lapse "$1"'.
        execl("/bin/sh", "sh", "-c", command.c_str(), "sh", file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<uint8_t> Encode(const Bitmap& bmp, FileFormat format)
{
    switch (format) {
    case FileFormat::Jpeg: return CompressJpeg(bmp);
    case FileFormat::Png: return EncodePng(bmp);
    case FileFormat::Bmp: break;
    }
    return BmpHeaders(bmp);  // the pixels follow, written straight from the bitmap
}

void Stopped(unsigned done, unsigned count)
{
    if (count == 0) std::fprintf(stderr, "framegrab-ctl: stopped after %u frames\n", done);
    else std::fprintf(stderr, "framegrab-ctl: stopped after %u of %u frames\n", done, count);
}


enum class Written { kWhole, kStopped, kReaderGone };

// Writes one frame to standard output, waiting for room in poll (which a stop signal
// ends) and never in write: pieces of PIPE_BUF bytes, which a pipe that polls writable
// takes without blocking. After a stop the frame in progress is still finished if the
// reader takes it within a second, else it ends cut short: a reader that takes nothing
// never holds the run.
Written WriteFrame(const uint8_t* bytes, size_t left)
{
    constexpr auto kGrace = std::chrono::seconds(1);
    std::optional<Clock::time_point> giveUpAt;
    while (left > 0) {
        if (StopRequested() && !giveUpAt) giveUpAt = Clock::now() + kGrace;
        // A signal that lands between the check above and the wait is seen at its end.
        timespec wait{0, 200'000'000};
        if (giveUpAt) {
            const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(*giveUpAt - Clock::now()).count();
            if (rest <= 0) return Written::kStopped;
            wait = {static_cast<time_t>(rest / 1'000'000'000), static_cast<long>(rest % 1'000'000'000)};
        }
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        const int ready = ppoll(&out, 1, &wait, nullptr);
        if (ready < 0 && errno != EINTR) throw Failure(std::string("cannot wait for standard output: ") + std::strerror(errno));
        if (ready <= 0) continue;
        if (out.revents & (POLLERR | POLLHUP) && !(out.revents & POLLOUT)) return Written::kReaderGone;
        const ssize_t n = write(STDOUT_FILENO, bytes, std::min<size_t>(left, PIPE_BUF));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0 && errno == EPIPE) return Written::kReaderGone;  // the reader has all it wanted
        if (n <= 0) throw Failure(std::string("cannot write to standard output: ") + std::strerror(n < 0 ? errno : ENOSPC));
        bytes += n;
        left -= static_cast<size_t>(n);
    }
    return Written::kWhole;
}

}  // namespace

int Snap(const Global& global, const Args& args)
{
    static const option longOptions[] = {{"count", required_argument, nullptr, 'n'},
                                         {"interval", required_argument, nullptr, 'i'},
                                         {"half", no_argument, nullptr, 'H'},
                                         {"output", required_argument, nullptr, 'o'},
                                         {"exec", required_argument, nullptr, 'x'},
                                         {"input", required_argument, nullptr, 'I'},
                                         {"set", required_argument, nullptr, 'S'},
                                         {nullptr, 0, nullptr, 0}};
    unsigned count = 1;
    double interval = 0;
    bool half = false;
    std::string pattern = "frame-%04d.png";
    std::optional<std::string> exec;
    CaptureSettings settings;
    Options parser("snap", args);
    for (int c; (c = parser.Next("+:n:i:o:", longOptions)) != -1;) {
        switch (c) {
        case 'n': count = ParseNumber(optarg, 1, 100'000'000, "count", "snap"); break;
        case 'i': interval = ParseSeconds(optarg, "snap"); break;
        case 'H': half = true; break;
        case 'o': pattern = optarg; break;
        case 'x': exec = optarg; break;
        case 'I': settings.AddInput(optarg, "snap"); break;
        case 'S': settings.AddSet(optarg, "snap"); break;
        }
    }
    const FilePattern names(pattern, "snap");
    if (count > 1 && !names.numbered())
        throw UsageError("with -n " + std::to_string(count) + ", PATTERN '" + pattern +
                             "' needs a frame number (%d or %04d), or each frame would replace the last",
                         "snap");

    Session session(global, true);
    settings.Apply(session.bus());
    capture::Engine& engine = session.engine();
    engine.SetHalfPicture(half);
    Bitmap bmp = Bitmap::CreateFrame();
    Progress progress(count, interval);
    int execFailures = 0;
    const Clock::time_point start = Clock::now();
    // A time-lapse keeps its grid: frame after frame on the slots start + k * interval.
    // A slot missed (a slow --exec command, a slow disk) is skipped, not made up for by
    // frames back to back.
    uint64_t slot = 0;
    bool toldMissed = false;
    const auto slotTime = [&](uint64_t k) {
        return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval * static_cast<double>(k)));
    };
    unsigned done = 0;
    for (; done < count && !StopRequested(); ++done) {
        if (done > 0 && interval > 0) {
            ++slot;
            session.Flush();
            const Clock::time_point now = Clock::now();
            // Late by more than a tenth of the interval: that slot is gone, the next is due.
            if (now - slotTime(slot) > std::chrono::duration<double>(interval / 10)) {
                const double elapsed = std::chrono::duration<double>(now - start).count();
                const uint64_t next = static_cast<uint64_t>(std::ceil(elapsed / interval));
                if (!toldMissed)
                    std::fprintf(stderr, "%sframegrab-ctl: frame %u missed its time; late frames are skipped to keep the %g s interval\n",
                                 isatty(STDERR_FILENO) ? "\n" : "", done + 1, interval);
                toldMissed = true;
                slot = std::max(next, slot + 1);
            }
            const double wait = std::chrono::duration<double>(slotTime(slot) - Clock::now()).count();
            if (wait > 0) SleepUnlessStopped(wait);
            if (StopRequested()) break;
        }
        const capture::FramePtr frame = capture::CaptureOne(engine);
        if (!frame) break;
        CopyFrameToBitmap(frame->pixels.rows(), bmp);
        const std::string name = names.Name(done + 1, frame->grabbedWall);
        const std::vector<uint8_t> head = Encode(bmp, names.format());
        if (names.format() == FileFormat::Bmp) WriteFileAtomically(name, head, bmp.pixels);
        else WriteFileAtomically(name, head);
        if (exec) {
            const int status = RunAfterFrame(*exec, name, session.basePort());
            if (status != 0) {
                ++execFailures;
                std::fprintf(stderr, "%sframegrab-ctl: --exec command %s for %s\n", isatty(STDERR_FILENO) ? "\n" : "",
                             status < 0 ? "could not be run" : ("exited with status " + std::to_string(status)).c_str(),
                             name.c_str());
            }
        }
        progress.FrameDone(done + 1);
    }
    if (done < count) Stopped(done, count);
    return execFailures ? kFailed : kDone;
}

int Stream(const Global& global, const Args& args)
{
    static const option longOptions[] = {{"count", required_argument, nullptr, 'n'},
                                         {"half", no_argument, nullptr, 'H'},
                                         {"input", required_argument, nullptr, 'I'},
                                         {"set", required_argument, nullptr, 'S'},
                                         {nullptr, 0, nullptr, 0}};
    unsigned count = 0;  // no end
    bool half = false;
    CaptureSettings settings;
    Options parser("stream", args);
    for (int c; (c = parser.Next("+:n:", longOptions)) != -1;) {
        if (c == 'n') count = ParseNumber(optarg, 1, 4'000'000'000u, "count", "stream");
        if (c == 'H') half = true;
        if (c == 'I') settings.AddInput(optarg, "stream");
        if (c == 'S') settings.AddSet(optarg, "stream");
    }
    if (isatty(STDOUT_FILENO))
        throw UsageError("standard output is a terminal; send the frames into a program or a file", "stream");

    Session session(global, true);
    settings.Apply(session.bus());
    capture::Engine& engine = session.engine();  // its thread leaves the stop signals to this one
    engine.SetHalfPicture(half);
    unsigned done = 0;
    capture::Stream frames(engine);
    for (; (count == 0 || done < count) && !StopRequested(); ++done) {
        // The next frame is captured while this one is written out (not past the last).
        const capture::FramePtr frame = frames.Next(count == 0 || done + 1 < count);
        if (!frame) break;
        session.Flush();
        const Written written = WriteFrame(reinterpret_cast<const uint8_t*>(frame->pixels.data()), FrameMemory::kBytes);
        if (written == Written::kReaderGone) return kDone;
        if (written == Written::kStopped) {
            std::fprintf(stderr, "framegrab-ctl: the reader took nothing for a second after the stop: frame %u is cut short\n",
                         done + 1);
            break;
        }
    }
    if (count != 0 && done < count) Stopped(done, count);
    if (count == 0) Stopped(done, 0);
    return kDone;
}

}  // namespace ctl
