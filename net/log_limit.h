#pragma once
// The server's log: quiet and bounded whatever clients do. Lines come in kinds
// (a viewer's stream, a refusal, a card fault, the HTTP library's complaints) and, for
// what a client makes happen, a source: the client's network (net::PeerKeys::network).
// Each kind of each source has its own limit: a burst of lines (one by default), then
// one per gap (a second); the next line it writes says how many were left out
// meanwhile. So a flood of bad requests from one address never hides another's lines
// (a guesser's refusals among them). Lines of kind "" (starting, stopping) always go
// out. Thread-safe.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace net {

using LogLine = std::function<void(const std::string& line)>;

class LimitedLog {
public:
    using Clock = std::chrono::steady_clock;
    // Limits kept at once; past them, the lines of sources not yet known share one.
    static constexpr size_t kMostKept = 4096;

    explicit LimitedLog(LogLine out, std::chrono::milliseconds gap = std::chrono::seconds(1), unsigned burst = 1)
        : out_(std::move(out)), gap_(gap), burst_(std::max(burst, 1u))
    {
    }
    void operator()(const std::string& kind, const std::string& line, const std::string& source = "")
    {
        if (kind.empty()) {
            out_(line);
            return;
        }
        std::string text;
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            Limit& k = LimitOf(kind, source, now);
            // Tokens come back at one per gap, up to the burst.
            if (k.tokens < burst_) {
                const auto regained = (now - k.refilled) / gap_;
                if (regained > 0) {
                    k.tokens = static_cast<unsigned>(std::min<long long>(burst_, k.tokens + regained));
                    k.refilled = k.tokens == burst_ ? now : k.refilled + regained * gap_;
                }
            } else {
                k.refilled = now;
            }
            if (k.tokens == 0) {
                ++k.left;
                return;
            }
            --k.tokens;
            k.last = now;
            text = line;
            if (k.left) text += " (" + std::to_string(k.left) + " more like it left out)";
            k.left = 0;
        }
        out_(text);
    }

private:
    struct Limit {
        unsigned tokens = 0;
        Clock::time_point refilled{}, last{};
        unsigned long left = 0;
    };

    Limit& LimitOf(const std::string& kind, const std::string& source, Clock::time_point now)
    {
        std::string key = kind + '\n' + source;
        if (limits_.size() >= kMostKept && !limits_.count(key)) {
            // Limits quiet for longer than a whole burst take are forgotten (looked for once
            // a gap at most, so a flood of new sources costs no more), with any count of
            // lines left out: kept, they would let a flood from many sources pin the list
            // full and push every newcomer into the shared limit.
            const auto quiet = gap_ * burst_;
            if (now - swept_ >= gap_) {
                swept_ = now;
                for (auto it = limits_.begin(); it != limits_.end();)
                    it = now - it->second.last > quiet ? limits_.erase(it) : std::next(it);
            }
            if (limits_.size() >= kMostKept) key = kind + "\n(others)";
        }
        const auto [it, fresh] = limits_.try_emplace(key);
        if (fresh) {
            it->second.tokens = burst_;
            it->second.refilled = now;
        }
        return it->second;
    }

    LogLine out_;
    std::chrono::milliseconds gap_;
    unsigned burst_;
    std::mutex mutex_;
    std::map<std::string, Limit> limits_;
    Clock::time_point swept_{};
};

}  // namespace net
