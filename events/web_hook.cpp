/*
 * Checks a receiver's URL, then delivers queued events to it over libcurl from one worker thread.
 * The bus side fills a queue; Run takes one event at a time, turns it into JSON and hands it to
 * Post, whose result decides between the next event, another attempt and giving up. The curl
 * handles are used by that thread alone once it runs, so the queue, the atomic counters and
 * curl_multi_wakeup are what other threads touch. Construction ends by subscribing and destruction
 * begins by unsubscribing, so events arrive only while the worker exists.
 */
#include "events/web_hook.h"

#include "events/secret_file.h"
#include "net/url_credentials.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace events {

namespace {

// curl's global state, made once before the first hook's thread (curl_global_init is
// not safe to run beside other threads using curl).
void InitialiseCurl()
{
    // If the initialisation throws, call_once leaves the flag unset, so a later hook tries again.
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot start");
    });
}

// Owns one parsed URL for the length of a function. It must not be copied, since both copies would
// free the same handle.
struct UrlHandle {
    CURLU* url = curl_url();
    ~UrlHandle() { curl_url_cleanup(url); }
    // Gives an empty string for a part that is absent, empty or unreadable alike. curl allocates
    // the text, so it is copied and released with curl_free.
    std::string Part(CURLUPart part) const
    {
        char* text = nullptr;
        if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
        std::string copy = text;
        curl_free(text);
        return copy;
    }
};

// Claims every byte as consumed: a smaller return would make curl abort the transfer, and with no
// callback the answer's body would go to stdout.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

std::string UrlWithoutCredentials(const std::string& url) { return net::UrlWithoutCredentials(url); }

std::string ReceiverOf(const std::string& url)
{
    UrlHandle handle;
    if (!handle.url || curl_url_set(handle.url, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "(a URL not read)";
    const std::string port = handle.Part(CURLUPART_PORT);
    return handle.Part(CURLUPART_SCHEME) + "://" + handle.Part(CURLUPART_HOST) + (port.empty() ? "" : ":" + port);
}

std::string ReadUrlFile(const std::string& path)
{
    const std::vector<std::string> lines = ReadPrivateLines(path, "the web hook's URL file");
    // Refuses an empty file as well as several lines, so lines[0] below exists. The message gives
    // the count, not the text.
    if (lines.size() != 1)
        throw std::runtime_error("the web hook's URL file " + path + " must hold one line, the URL (it has " +
                                 std::to_string(lines.size()) + ")");
    return lines[0];
}

std::string WebHookUrlProblem(const std::string& url)
{
    // Made before any test, so that each refusal quoting the URL quotes this form.
    const std::string shown = UrlWithoutCredentials(url);
    UrlHandle handle;
    if (!handle.url) return "cannot be read (out of memory)";
    // Flags of 0 let curl guess no scheme, so host/path alone is refused here.
    if (curl_url_set(handle.url, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return "'" + shown + "' is not a URL (http://HOST[:PORT]/PATH or https://...)";
    const std::string scheme = handle.Part(CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") return "'" + shown + "' is not an http:// or https:// URL";
    if (handle.Part(CURLUPART_HOST).empty()) return "'" + shown + "' names no host";
    if (!handle.Part(CURLUPART_USER).empty() || !handle.Part(CURLUPART_PASSWORD).empty())
        return "'" + shown + "' carries a user or password, which every local user sees on a command line: put "
               "USER:PASSWORD in a file only serve's user reads and give it with --on-event-credentials FILE";
    if (!handle.Part(CURLUPART_FRAGMENT).empty()) return "'" + shown + "' has a #fragment, which is never sent";
    return {};
}

struct WebHook::Impl {
    WebHookOptions options;
    Log log;
    std::string shown;  // the receiver as the log names it
    HookQueue queue;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    std::atomic<uint64_t> delivered{0}, givenUp{0};
    std::thread thread;
    std::unique_ptr<Bus::Subscription> subscription;

    // The queue's size is read from the member options, already moved into place, so options must
    // stay declared before queue.
    Impl(WebHookOptions o, Log l) : options(std::move(o)), log(std::move(l)), queue(options.queue) {}

    // kRetry may succeed later, kFailed is given up at once, and kStopped means the hook is
    // closing and counts as neither delivered nor given up.
    enum class Result { kDelivered, kRetry, kFailed, kStopped };
    struct Outcome {
        Result result;
        std::string why;  // for a failure
    };

    void SetUp()
    {
        multi = curl_multi_init();
        easy = curl_easy_init();
        if (!multi || !easy) throw std::runtime_error("libcurl cannot start a transfer");
        headers = curl_slist_append(headers, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Expect:");  // the body at once, no 100-continue round
        const long timeout = static_cast<long>(options.timeout.count());
        curl_easy_setopt(easy, CURLOPT_URL, options.url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "framegrab-ctl");
        // Keeps curl from using signals for its time-outs, which is needed in a program with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout);
        // Only the receiver named: no other scheme, no redirect, no proxy from the
        // environment.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
        // curl keeps this pointer, so the buffer has to live as long as the easy handle.
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
        if (!options.user.empty()) {
            curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
            curl_easy_setopt(easy, CURLOPT_USERNAME, options.user.c_str());
            curl_easy_setopt(easy, CURLOPT_PASSWORD, options.password.c_str());
        }
    }

    // Also runs after a SetUp that threw half way, hence the null tests. The header list goes last
    // because the easy handle refers to it without a copy.
    ~Impl()
    {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
    }

    // One POST, waiting in curl_multi_poll so that a stop (curl_multi_wakeup) ends it.
    Outcome Post(const std::string& body)
    {
        // curl may fail without writing a text; clearing the buffer keeps an earlier attempt's
        // message from being reported for this one.
        error[0] = '\0';
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        // curl does not copy the body, so the caller's string must stay unchanged until the handle
        // is removed below.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_multi_add_handle(multi, easy);
        std::optional<CURLcode> done;
        while (!done && !queue.stopped()) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left))
                if (message->msg == CURLMSG_DONE) done = message->data.result;
            // Sleeps until there is socket activity, a wakeup or one second has passed. A wakeup
            // sent just before the call is remembered and ends it at once.
            if (!done) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        // Ends a transfer still under way, and lets the next attempt add the same handle again.
        curl_multi_remove_handle(multi, easy);
        if (!done) return {Result::kStopped, {}};
        if (*done != CURLE_OK) return {Result::kRetry, error[0] ? error : curl_easy_strerror(*done)};
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status < 300) return {Result::kDelivered, {}};
        const std::string answered = "answered " + std::to_string(status);
        if (status >= 300 && status < 400) return {Result::kFailed, answered + " (redirects are not followed)"};
        // So 503 and 429 are tried again, while 404 falls through and is given up after one
        // attempt.
        if (status == 408 || status == 429 || status >= 500) return {Result::kRetry, answered};
        return {Result::kFailed, answered};
    }

    void Run()
    {
        // Kept across events: while the receiver fails for the same reason, later events log only
        // that they were given up.
        std::string failingSaid;  // the failure last logged; empty while delivering
        while (std::optional<HookEvent> next = queue.Pop()) {
            if (const std::optional<uint64_t> dropped = queue.DroppedChange()) {
                log("web hook " + shown + ": " + std::to_string(*dropped) +
                    " events dropped so far, unsent: the receiver is slower than the events (the newest " +
                    std::to_string(queue.capacity()) + " wait)");
            }
            // Built once per event, so each attempt sends the same bytes.
            const std::string body = HookJson(*next);
            const std::string what = std::string(KindName(next->event.kind)) + " " + PhaseName(next->event) +
                                     " (event " + std::to_string(next->event.id) + ")";
            // With the defaults a failing event is tried at once and again after pauses of 1, 2
            // and 4 seconds, then given up after 4 attempts. Later events wait in the queue
            // meanwhile.
            auto pause = options.firstPause;
            for (unsigned attempt = 0;; ++attempt) {
                const Outcome outcome = Post(body);
                if (outcome.result == Result::kStopped) return;
                if (outcome.result == Result::kDelivered) {
                    ++delivered;
                    if (!failingSaid.empty()) log("web hook " + shown + ": delivering again");
                    failingSaid.clear();
                    break;
                }
                const bool retry = outcome.result == Result::kRetry && attempt < options.retries;
                if (outcome.why != failingSaid) {
                    failingSaid = outcome.why;
                    log("web hook " + shown + ": " + outcome.why +
                        (outcome.result == Result::kRetry && options.retries > 0
                             ? "; each event is tried " + std::to_string(options.retries + 1) + " times, with a growing pause"
                             : "; not tried again"));
                }
                if (!retry) {
                    // The count is raised inside this log text, so the line cannot be dropped
                    // without losing it.
                    log("web hook " + shown + ": gave up on " + what + " after " + std::to_string(attempt + 1) +
                        (attempt ? " attempts" : " attempt") + " (" + std::to_string(++givenUp) + " given up so far)");
                    break;
                }
                if (!queue.Sleep(pause)) return;
                pause *= 2;
            }
        }
    }
};

WebHook::WebHook(Bus& bus, WebHookOptions options, Log log)
{
    if (const std::string problem = WebHookUrlProblem(options.url); !problem.empty())
        throw std::runtime_error("--on-event " + problem);
    InitialiseCurl();
    impl_ = std::make_unique<Impl>(std::move(options), std::move(log));
    // Set before the thread starts, because Run reads it without a lock.
    impl_->shown = ReceiverOf(impl_->options.url);
    // impl_ already owns the object, so a throw here still frees whatever handles were made.
    impl_->SetUp();
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
    impl_->subscription = QueueEvents(bus, impl_->queue, impl_->options.snapshots);
}

WebHook::~WebHook()
{
    impl_->subscription.reset();  // no event comes after this
    // Must come before the wakeup: Post rechecks the stop when its poll returns, and would
    // otherwise poll again for up to a second.
    impl_->queue.Stop();
    curl_multi_wakeup(impl_->multi);
    // The thread holds a bare pointer to the Impl, so it has to end before impl_ is freed.
    impl_->thread.join();
}

WebHook::Counts WebHook::counts() const
{
    // Three separate reads while the worker may be running, so the numbers need not belong to one
    // moment.
    return {impl_->delivered.load(), impl_->givenUp.load(), impl_->queue.dropped()};
}

}  // namespace events
