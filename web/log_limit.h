#pragma once
// The server's log: quiet and bounded whatever clients do. Lines come in kinds
// (a viewer's stream, a refusal, a card fault, the HTTP library's complaints); each
// kind writes at most one line a second, and the next line it writes says how many
// were left out meanwhile. Lines of kind "" (starting, stopping) always go out.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace web {

using LogLine = std::function<void(const std::string& line)>;

class LimitedLog {
public:
    explicit LimitedLog(LogLine out, std::chrono::milliseconds gap = std::chrono::seconds(1))
        : out_(std::move(out)), gap_(gap)
    {
    }
    void operator()(const std::string& kind, const std::string& line)
    {
        std::string text;
        {
            std::lock_guard lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            if (!kind.empty()) {
                Kind& k = kinds_[kind];
                if (k.written && now - k.last < gap_) {
                    ++k.left;
                    return;
                }
                k.written = true;
                k.last = now;
                text = line;
                if (k.left) text += " (" + std::to_string(k.left) + " more like it left out)";
                k.left = 0;
            } else {
                text = line;
            }
        }
        out_(text);
    }

private:
    struct Kind {
        bool written = false;
        std::chrono::steady_clock::time_point last{};
        unsigned long left = 0;
    };
    LogLine out_;
    std::chrono::milliseconds gap_;
    std::mutex mutex_;
    std::map<std::string, Kind> kinds_;
};

}  // namespace web
