#pragma once
// serve --on-event URL: each event's start and end POSTed as JSON (see HookJson) to
// an http:// or https:// receiver, from a thread of the hook's own.
//
// The bus's listener only queues (HookQueue). The thread posts one event at a time, in
// order, each within a short time-out; a failure that may pass (no connection, a
// time-out, 5xx, 408, 429) is tried again after a growing pause, a few times, then the
// event is given up and counted; redirects are not followed (a 3xx is a failure). The
// system's CAs check an https:// receiver. Lines for the log come once per change (the
// first failure of a kind, each event given up, the queue's drops, the receiver back),
// and name the receiver by its scheme, host and port alone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "events/event_bus.h"
#include "events/hook_event.h"

namespace events {

struct WebHookOptions {
    std::string url;  // http://HOST[:PORT]/PATH, or https://
    // HTTP Basic sign-in (from a file: serve --on-event-credentials); none when empty.
    std::string user, password;
    SnapshotLink snapshots;
    std::chrono::milliseconds timeout{5000};   // one attempt, connection included
    size_t queue = 100;                        // events waiting, at most
    unsigned retries = 3;                      // attempts after the first
    std::chrono::milliseconds firstPause{1000};  // before the first retry; doubled each time
};

// Why `url` cannot be a hook's (not http:// or https://, no host, a user or password in
// it, which every local user would see on the command line, ...), or "" when it can.
// The reason never shows a password the URL holds.
std::string WebHookUrlProblem(const std::string& url);
// The URL without "USER:PASSWORD@" (as a refusal of the option repeats it).
std::string UrlWithoutCredentials(const std::string& url);
// The receiver as the log names it: SCHEME://HOST[:PORT] alone, since a receiver's path
// or query often is its secret (a web hook's id, a token).
std::string ReceiverOf(const std::string& url);
// The URL of serve --on-event @FILE: the file's one line, the file kept as a secret (not
// readable by others). Throws std::runtime_error naming the file, never its content.
std::string ReadUrlFile(const std::string& path);

class WebHook {
public:
    using Log = std::function<void(const std::string& line)>;

    // Listens on the bus until destroyed. Throws std::runtime_error for a URL that
    // WebHookUrlProblem refuses.
    WebHook(Bus& bus, WebHookOptions options, Log log);
    ~WebHook();  // stops listening; an attempt under way is abandoned at once
    WebHook(const WebHook&) = delete;
    WebHook& operator=(const WebHook&) = delete;

    struct Counts {
        uint64_t delivered = 0;  // answered 2xx
        uint64_t givenUp = 0;    // failed every attempt, or a failure not worth retrying
        uint64_t dropped = 0;    // pushed out of a full queue unsent
    };
    Counts counts() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace events
