#pragma once
// Connections suspended while they wait: viewers for the next frame, requests for the
// card. libmicrohttpd aborts the process when it is stopped with a connection still
// suspended, and a connection resumed twice or after it closed is a use after free,
// so every suspension goes through here: each is resumed exactly once, and once the
// server stops, everything parked is resumed and nothing is parked again.

#include <microhttpd.h>

#include <functional>
#include <map>
#include <mutex>

namespace web {

class Parking {
public:
    // On the library's thread, inside a handler: suspends the connection. onStop runs
    // (under the parking's lock) if the server stops first, before the resume. False,
    // and nothing suspended, once the server is stopping: the caller answers instead.
    bool Park(MHD_Connection* connection, std::function<void()> onStop = {})
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        MHD_suspend_connection(connection);
        parked_[connection] = std::move(onStop);
        return true;
    }
    // From any thread: resumes the connection if it is still parked, after fill ran
    // (under the lock, so a stop cannot answer it at the same time). False when it
    // was not parked (resumed already, by a stop say).
    bool Resume(MHD_Connection* connection, const std::function<void()>& fill = {})
    {
        std::lock_guard lock(mutex_);
        const auto it = parked_.find(connection);
        if (it == parked_.end()) return false;
        if (fill) fill();
        parked_.erase(it);
        MHD_resume_connection(connection);
        return true;
    }
    // The server stops: every parked connection is answered (its onStop) and resumed.
    void StopAll()
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [connection, onStop] : parked_) {
            if (onStop) onStop();
            MHD_resume_connection(connection);
        }
        parked_.clear();
    }
    bool stopping() const
    {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

private:
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::map<MHD_Connection*, std::function<void()>> parked_;
};

}  // namespace web
