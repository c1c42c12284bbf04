#include "web/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "card/i2c_bus.h"
#include "decoder/decoder_control.h"
#include "frame/bitmap.h"
#include "output/bmp_file.h"
#include "output/jpeg_file.h"
#include "output/png_file.h"
#include "web/page.h"

namespace web {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxBody = 4096;                 // a control request is a few dozen bytes
constexpr size_t kConnectionMemory = 32 * 1024;   // headers beyond this are refused (431)
constexpr unsigned kIdleSeconds = 30;             // a connection that sends nothing is closed

// Constant-time comparison: the time taken does not depend on where the texts differ.
bool SameText(const std::string& a, const std::string& b)
{
    const size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

std::string ClientAddress(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return "?";
    char host[INET6_ADDRSTRLEN] = "?", port[8] = "?";
    const socklen_t size = info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    getnameinfo(info->client_addr, size, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    return info->client_addr->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

const char* Header(MHD_Connection* connection, const char* name)
{
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// What a picture control or the input may be set to, checked before anything is written.
struct ControlRequest {
    int input = 0;  // 1-4, 5 = S-video, 0 = unchanged
    int values[3] = {-1, -1, -1};
    int half = -1;
};

constexpr uint8_t kControlRegisters[3] = {kRegBrightness, kRegContrast, kRegSaturation};
const char* const kControlNames[3] = {"brightness", "contrast", "saturation"};

ControlRequest ParseControl(const json& body)
{
    if (!body.is_object()) throw std::invalid_argument("the body is not a JSON object");
    ControlRequest request;
    for (const auto& [key, value] : body.items()) {
        const auto* name = std::find_if(std::begin(kControlNames), std::end(kControlNames),
                                        [&](const char* n) { return key == n; });
        if (key == "input") {
            if (value.is_string() && value == "svideo") request.input = 5;
            else if (value.is_number_integer() && value >= 1 && value <= 4) request.input = value.get<int>();
            else if (value.is_string() && value.get<std::string>().size() == 1 && value.get<std::string>()[0] >= '1' &&
                     value.get<std::string>()[0] <= '4')
                request.input = value.get<std::string>()[0] - '0';
            else throw std::invalid_argument("input must be 1, 2, 3, 4 or \"svideo\"");
        } else if (name != std::end(kControlNames)) {
            if (!value.is_number_integer() || value < 0 || value > 255)
                throw std::invalid_argument(key + " must be a whole number from 0 to 255");
            request.values[name - std::begin(kControlNames)] = value.get<int>();
        } else if (key == "half") {
            if (!value.is_boolean()) throw std::invalid_argument("half must be true or false");
            request.half = value.get<bool>() ? 1 : 0;
        } else {
            throw std::invalid_argument("'" + key + "' is not one of input, brightness, contrast, saturation, half");
        }
    }
    return request;
}

int ParseRegisterNumber(const json& value, int high, const char* what)
{
    if (value.is_number_integer() && value >= 0 && value <= high) return value.get<int>();
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        char* end = nullptr;
        const long n = std::strtol(text.c_str(), &end, 0);
        if (!text.empty() && *end == '\0' && n >= 0 && n <= high) return static_cast<int>(n);
    }
    throw std::invalid_argument(std::string(what) + " must be a number from 0 to " + std::to_string(high));
}

}  // namespace

std::vector<Credentials> ReadCredentialsFile(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot read the credentials file " + path + ": " + std::strerror(errno));
    if (st.st_mode & (S_IROTH | S_IWOTH))
        throw std::runtime_error("the credentials file " + path + " is readable by others: chmod o-rw " + path);
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read the credentials file " + path);
    std::vector<Credentials> all;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos || colon + 1 == line.size())
            throw std::runtime_error("the credentials file " + path + " has a line that is not user:password");
        all.push_back({line.substr(0, colon), line.substr(colon + 1)});
    }
    if (all.empty()) throw std::runtime_error("the credentials file " + path + " names nobody");
    return all;
}

bool IsLoopbackAddress(const std::string& host)
{
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// ---------------------------------------------------------------------------

// The newest frame, once encoded, shared by every viewer.
struct Published {
    uint64_t number = 0;
    std::shared_ptr<const std::vector<uint8_t>> jpeg;
    std::string header;  // the part's own headers, boundary first
};

struct Viewer;

// A request that needs the card, parked until a worker has carried it out.
struct Request {
    enum Kind { kOther, kStream, kDeferred } kind = kOther;
    std::string body;
    bool tooLarge = false;
    bool started = false;  // the deferred work has been handed to the worker
    std::atomic<bool> done{false};
    unsigned status = 200;
    std::string contentType;
    std::vector<uint8_t> answer;
};

struct Server::Impl {
    Impl(capture::Card& c, capture::Engine& e, ServerOptions o, Log l)
        : card(c), engine(e), options(std::move(o)), log(std::move(l))
    {
    }
    capture::Card& card;
    capture::Engine& engine;
    ServerOptions options;
    Log log;
    MHD_Daemon* daemon = nullptr;
    uint16_t boundPort = 0;
    int consumer = 0;

    std::mutex mutex;  // everything below
    std::condition_variable wake;
    bool stopping = false;
    capture::FramePtr toEncode;
    Published latest;
    std::vector<Viewer*> parked;      // stream connections waiting for a newer frame
    std::set<Viewer*> viewers;
    std::deque<std::function<void()>> jobs;
    std::string lastError;
    std::deque<Clock::time_point> frameTimes;  // for frames per second

    std::thread encoder, worker;

    void Encode();
    void Work();
    void OnFrame(const capture::FramePtr& frame, std::exception_ptr error);
    void ViewerCountChanged();
    double FramesPerSecond();
    json State();
    std::vector<uint8_t> Snapshot(const std::string& format);
    void RunControl(const ControlRequest& request);
    void Defer(MHD_Connection* connection, Request* request, std::function<void(Request&)> job);
    enum MHD_Result Respond(MHD_Connection* connection, unsigned status, const std::string& type, const void* data,
                            size_t size, bool allowCors = false);
    enum MHD_Result RespondText(MHD_Connection* connection, unsigned status, const std::string& text)
    {
        return Respond(connection, status, "text/plain; charset=utf-8", text.data(), text.size());
    }
    bool Authorised(MHD_Connection* connection);
    bool SameOrigin(MHD_Connection* connection, std::string* why);
    enum MHD_Result Handle(MHD_Connection* connection, const std::string& url, const std::string& method,
                           const char* upload, size_t* uploadSize, Request* request);
    enum MHD_Result StartStream(MHD_Connection* connection, Request* request);
};

struct Viewer {
    Viewer(Server::Impl* s, MHD_Connection* c) : server(s), connection(c) {}
    Server::Impl* server;
    MHD_Connection* connection;
    uint64_t sentNumber = 0;
    std::shared_ptr<const std::vector<uint8_t>> jpeg;  // the part in flight
    std::string header;
    size_t offset = 0;  // within header + jpeg + "\r\n"
    size_t Size() const { return jpeg ? header.size() + jpeg->size() + 2 : 0; }
};

namespace {

ssize_t ReadStream(void* cls, uint64_t, char* buf, size_t max)
{
    auto* v = static_cast<Viewer*>(cls);
    Server::Impl& s = *v->server;
    if (v->offset >= v->Size()) {
        std::lock_guard lock(s.mutex);
        if (s.stopping) return MHD_CONTENT_READER_END_OF_STREAM;
        if (!s.latest.jpeg || s.latest.number == v->sentNumber) {
            // Nothing newer: parked until the next frame is encoded.
            MHD_suspend_connection(v->connection);
            s.parked.push_back(v);
            return 0;
        }
        v->sentNumber = s.latest.number;
        v->jpeg = s.latest.jpeg;  // the newest: frames this viewer was too slow for are skipped
        v->header = s.latest.header;
        v->offset = 0;
    }
    size_t n = 0;
    while (n < max && v->offset < v->Size()) {
        const size_t h = v->header.size(), j = v->jpeg->size();
        const char* from;
        size_t left;
        if (v->offset < h) {
            from = v->header.data() + v->offset;
            left = h - v->offset;
        } else if (v->offset < h + j) {
            from = reinterpret_cast<const char*>(v->jpeg->data()) + (v->offset - h);
            left = h + j - v->offset;
        } else {
            from = "\r\n" + (v->offset - h - j);
            left = h + j + 2 - v->offset;
        }
        const size_t take = std::min(left, max - n);
        std::memcpy(buf + n, from, take);
        n += take;
        v->offset += take;
    }
    return static_cast<ssize_t>(n);
}

void FreeViewer(void* cls)
{
    auto* v = static_cast<Viewer*>(cls);
    Server::Impl& s = *v->server;
    {
        std::lock_guard lock(s.mutex);
        s.viewers.erase(v);
        s.parked.erase(std::remove(s.parked.begin(), s.parked.end(), v), s.parked.end());
    }
    s.ViewerCountChanged();
    delete v;
}

enum MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                       const char* upload, size_t* uploadSize, void** state)
{
    auto* s = static_cast<Server::Impl*>(cls);
    if (!*state) {
        *state = new Request;
        return MHD_YES;  // the headers are in; the body (if any) comes next
    }
    return s->Handle(connection, url, method, upload, uploadSize, static_cast<Request*>(*state));
}

void Completed(void* cls, MHD_Connection* connection, void** state, enum MHD_RequestTerminationCode code)
{
    auto* s = static_cast<Server::Impl*>(cls);
    auto* request = static_cast<Request*>(*state);
    const bool stream = request && request->kind == Request::kStream;
    delete request;
    *state = nullptr;
    if (!stream && code != MHD_REQUEST_TERMINATED_COMPLETED_OK && code != MHD_REQUEST_TERMINATED_CLIENT_ABORT &&
        code != MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN && code != MHD_REQUEST_TERMINATED_READ_ERROR)
        s->log("request from " + ClientAddress(connection) + " ended with an error (" + std::to_string(code) + ")");
}

void Connected(void* cls, MHD_Connection* connection, void**, enum MHD_ConnectionNotificationCode code)
{
    auto* s = static_cast<Server::Impl*>(cls);
    s->log(std::string("client ") + ClientAddress(connection) +
           (code == MHD_CONNECTION_NOTIFY_STARTED ? " connected" : " disconnected"));
}

void LogFromLibrary(void* cls, const char* format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // A viewer that closes its stream is how streams end, not an error.
    if (line.find("closed by remote") != std::string::npos || line.find("Connection reset") != std::string::npos)
        return;
    static_cast<Server::Impl*>(cls)->log("http: " + line);
}

}  // namespace

void Server::Impl::OnFrame(const capture::FramePtr& frame, std::exception_ptr error)
{
    std::lock_guard lock(mutex);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            if (lastError != e.what()) log(std::string("card: ") + e.what());
            lastError = e.what();
        }
        return;
    }
    toEncode = frame;  // the encoder takes the newest; one it had no time for is skipped
    wake.notify_all();
}

void Server::Impl::Encode()
{
    Bitmap bmp = Bitmap::CreateFrame();
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return stopping || toEncode; });
        if (stopping) return;
        const capture::FramePtr frame = std::move(toEncode);
        toEncode = nullptr;
        lock.unlock();
        CopyFrameToBitmap(frame->pixels.rows(), bmp);
        auto jpeg = std::make_shared<const std::vector<uint8_t>>(CompressJpeg(bmp, options.quality));
        lock.lock();
        latest.number = frame->number;
        latest.jpeg = jpeg;
        // X-Timestamp: the end of the frame's read-out on the monotonic clock, as MJPEG
        // streamers give it, so a viewer can tell how old what it holds is.
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.6f",
                      std::chrono::duration<double>(frame->readOutEnded.time_since_epoch()).count());
        latest.header = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg->size()) +
                        "\r\nX-Timestamp: " + stamp + "\r\n\r\n";
        frameTimes.push_back(Clock::now());
        while (frameTimes.size() > 50) frameTimes.pop_front();
        lastError.clear();
        // Every parked viewer takes this frame when its socket has room.
        for (Viewer* v : parked) MHD_resume_connection(v->connection);
        parked.clear();
    }
}

void Server::Impl::Work()
{
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;  // stopping, nothing left
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

void Server::Impl::ViewerCountChanged()
{
    size_t count;
    {
        std::lock_guard lock(mutex);
        count = viewers.size();
    }
    // The card is idle while nobody watches; the first viewer starts it again.
    engine.SetContinuous(count > 0);
}

double Server::Impl::FramesPerSecond()
{
    if (frameTimes.size() < 2 || Clock::now() - frameTimes.back() > std::chrono::seconds(2)) return 0;
    const double span = std::chrono::duration<double>(frameTimes.back() - frameTimes.front()).count();
    return span > 0 ? (frameTimes.size() - 1) / span : 0;
}

json Server::Impl::State()
{
    json state;
    char basePort[8];
    std::snprintf(basePort, sizeof basePort, "0x%03X", card.basePort());
    state["card"] = {{"present", true}, {"base_port", basePort}, {"model", card.simulated()}};
    try {
        engine.Call([&] {
            const uint8_t input = I2CReadRegister(kRegInput);
            state["input"] = input >= 0xC0 && input <= 0xC3 ? json(std::to_string(input - 0xC0 + 1))
                                                             : input == 0xC6 ? json("svideo") : json(nullptr);
            for (int i = 0; i < 3; ++i) state[kControlNames[i]] = I2CReadRegister(kControlRegisters[i]);
            const uint8_t status = ReadDecoderStatus();
            state["status"] = {{"register", status},
                               {"signal", !(status & kStatusNoSignal)},
                               {"fields_50hz", (status & kStatus50Hz) != 0},
                               {"colour", (status & kStatusColour) != 0}};
        });
    } catch (const std::exception& e) {
        std::lock_guard lock(mutex);
        lastError = e.what();
    }
    std::lock_guard lock(mutex);
    state["half"] = engine.halfPicture();
    state["fps"] = std::round(FramesPerSecond() * 10) / 10;
    state["viewers"] = viewers.size();
    state["frames"] = latest.number;
    state["last_error"] = lastError.empty() ? json(nullptr) : json(lastError);
    state["view_only"] = options.viewOnly;
    return state;
}

std::vector<uint8_t> Server::Impl::Snapshot(const std::string& format)
{
    const capture::FramePtr frame = engine.CaptureOne();
    if (!frame) throw std::runtime_error("the server is stopping");
    Bitmap bmp = Bitmap::CreateFrame();
    CopyFrameToBitmap(frame->pixels.rows(), bmp);
    if (format == "jpg") return CompressJpeg(bmp);  // the window's SAVE JPG bytes
    if (format == "png") return EncodePng(bmp);
    std::vector<uint8_t> bytes = BmpHeaders(bmp);  // the window's SAVE bytes
    bytes.insert(bytes.end(), bmp.pixels.begin(), bmp.pixels.end());
    return bytes;
}

void Server::Impl::RunControl(const ControlRequest& request)
{
    if (request.half >= 0) engine.SetHalfPicture(request.half == 1);
    engine.Call([&] {
        if (request.input == 5) {
            SetSVideo(true);
        } else if (request.input > 0) {
            uint8_t input = I2CReadRegister(kRegInput);
            if (input == 0xC6) {
                SetSVideo(false);  // as the window's box cleared, which selects input 1
                input = 0xC0;
            }
            if (request.input != 1 || input != 0xC0) SelectCompositeInput(request.input);
        }
        for (int i = 0; i < 3; ++i)
            if (request.values[i] >= 0) WritePictureControl(kControlRegisters[i], request.values[i]);
    });
}

enum MHD_Result Server::Impl::Respond(MHD_Connection* connection, unsigned status, const std::string& type,
                                      const void* data, size_t size, bool allowCors)
{
    MHD_Response* response = MHD_create_response_from_buffer(size, const_cast<void*>(data), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, "Content-Type", type.c_str());
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (allowCors && !options.allowOrigin.empty()) {
        MHD_add_response_header(response, "Access-Control-Allow-Origin", options.allowOrigin.c_str());
        MHD_add_response_header(response, "Vary", "Origin");
    }
    if (status == MHD_HTTP_UNAUTHORIZED) MHD_add_response_header(response, "WWW-Authenticate", "Basic realm=\"framegrab\"");
    const enum MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

bool Server::Impl::Authorised(MHD_Connection* connection)
{
    if (options.credentials.empty()) return true;
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(connection, &password);
    bool ok = false;
    if (user && password)
        for (const Credentials& c : options.credentials)
            ok |= SameText(c.user, user) & SameText(c.password, password);  // every entry, no early exit
    if (user) MHD_free(user);
    if (password) MHD_free(password);
    return ok;
}

bool Server::Impl::SameOrigin(MHD_Connection* connection, std::string* why)
{
    const char* origin = Header(connection, "Origin");
    if (!origin) return true;  // not from a browser's page: curl, scripts
    const char* host = Header(connection, "Host");
    if (host && std::string(origin) == "http://" + std::string(host)) return true;
    if (!options.allowOrigin.empty() && origin == options.allowOrigin) return true;
    *why = std::string("requests from ") + origin + " may not drive the card";
    return false;
}

void Server::Impl::Defer(MHD_Connection* connection, Request* request, std::function<void(Request&)> job)
{
    request->kind = Request::kDeferred;
    request->started = true;
    MHD_suspend_connection(connection);
    std::lock_guard lock(mutex);
    jobs.push_back([this, connection, request, job = std::move(job)] {
        try {
            job(*request);
        } catch (const std::exception& e) {
            request->status = MHD_HTTP_SERVICE_UNAVAILABLE;
            request->contentType = "text/plain; charset=utf-8";
            const std::string text = std::string(e.what()) + "\n";
            request->answer.assign(text.begin(), text.end());
            std::lock_guard lock(mutex);
            lastError = e.what();
        }
        request->done = true;
        MHD_resume_connection(connection);  // the access handler runs again and answers
    });
    wake.notify_all();
}

enum MHD_Result Server::Impl::StartStream(MHD_Connection* connection, Request* request)
{
    request->kind = Request::kStream;
    auto* v = new Viewer(this, connection);
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, ReadStream, v, FreeViewer);
    MHD_add_response_header(response, "Content-Type", "multipart/x-mixed-replace; boundary=frame");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    {
        std::lock_guard lock(mutex);
        viewers.insert(v);
    }
    ViewerCountChanged();
    const enum MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

enum MHD_Result Server::Impl::Handle(MHD_Connection* connection, const std::string& url, const std::string& method,
                                     const char* upload, size_t* uploadSize, Request* request)
{
    // The body, kept whole up to a small bound.
    if (*uploadSize != 0) {
        if (request->body.size() + *uploadSize > kMaxBody) request->tooLarge = true;
        else request->body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    if (request->started) {  // resumed: the worker has the answer
        if (!request->done) return MHD_YES;
        return Respond(connection, request->status, request->contentType, request->answer.data(), request->answer.size(),
                       true);
    }
    if (request->tooLarge) return RespondText(connection, MHD_HTTP_CONTENT_TOO_LARGE, "the body is larger than 4 KiB\n");

    const bool get = method == "GET" || method == "HEAD";
    const bool post = method == "POST";
    if (url == "/" || url == "/index.html") {
        if (!get) return RespondText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n");
        const std::string& page = PageHtml();
        return Respond(connection, MHD_HTTP_OK, "text/html; charset=utf-8", page.data(), page.size());
    }
    if (url == "/stream") {
        if (!get) return RespondText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n");
        return StartStream(connection, request);
    }
    if (url == "/snapshot.jpg" || url == "/snapshot.png" || url == "/snapshot.bmp") {
        if (!get) return RespondText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n");
        const std::string format = url.substr(url.size() - 3);
        Defer(connection, request, [this, format](Request& r) {
            r.answer = Snapshot(format);
            r.contentType = format == "jpg" ? "image/jpeg" : format == "png" ? "image/png" : "image/bmp";
        });
        return MHD_YES;
    }
    if (url == "/state") {
        if (!get) return RespondText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n");
        Defer(connection, request, [this](Request& r) {
            const std::string text = State().dump();
            r.answer.assign(text.begin(), text.end());
            r.contentType = "application/json";
        });
        return MHD_YES;
    }
    if (url == "/control" || url == "/register") {
        if (method == "OPTIONS" && !options.allowOrigin.empty()) {
            MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
            MHD_add_response_header(response, "Access-Control-Allow-Origin", options.allowOrigin.c_str());
            MHD_add_response_header(response, "Access-Control-Allow-Methods", "GET, POST");
            MHD_add_response_header(response, "Access-Control-Allow-Headers", "Content-Type, Authorization");
            const enum MHD_Result result = MHD_queue_response(connection, MHD_HTTP_NO_CONTENT, response);
            MHD_destroy_response(response);
            return result;
        }
        const bool readRegister = url == "/register" && get;
        if (!post && !readRegister) return RespondText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only POST (or GET /register?sub=N)\n");
        if (options.viewOnly) return RespondText(connection, MHD_HTTP_FORBIDDEN, "this server is view-only\n");
        if (!Authorised(connection)) {
            log("refused " + method + " " + url + " from " + ClientAddress(connection) + ": no valid credentials");
            return RespondText(connection, MHD_HTTP_UNAUTHORIZED, "credentials needed\n");
        }
        std::string why;
        if (!SameOrigin(connection, &why)) {
            log("refused " + method + " " + url + " from " + ClientAddress(connection) + ": " + why);
            return RespondText(connection, MHD_HTTP_FORBIDDEN, why + "\n");
        }
        json body;
        if (post) {
            const char* type = Header(connection, "Content-Type");
            if (!type || std::string(type).rfind("application/json", 0) != 0)
                return RespondText(connection, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, "the body must be application/json\n");
            try {
                body = json::parse(request->body);
            } catch (const json::exception&) {
                return RespondText(connection, MHD_HTTP_BAD_REQUEST, "the body is not valid JSON\n");
            }
        }
        try {
            if (url == "/control") {
                const ControlRequest control = ParseControl(body);  // everything checked before anything is written
                Defer(connection, request, [this, control](Request& r) {
                    RunControl(control);
                    r.contentType = "application/json";
                    const std::string text = "{\"done\":true}";
                    r.answer.assign(text.begin(), text.end());
                });
            } else if (readRegister) {
                const char* sub = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "sub");
                if (!sub) throw std::invalid_argument("sub must be given: /register?sub=17");
                const int n = ParseRegisterNumber(json(sub), 0x1F, "sub");
                Defer(connection, request, [this, n](Request& r) {
                    const uint8_t value = engine.Call([n] { return I2CReadRegister(static_cast<uint8_t>(n)); });
                    const std::string text = json{{"sub", n}, {"value", value}}.dump();
                    r.answer.assign(text.begin(), text.end());
                    r.contentType = "application/json";
                });
            } else {
                if (!body.is_object() || !body.contains("sub") || !body.contains("value") || body.size() != 2)
                    throw std::invalid_argument("the body must be {\"sub\": N, \"value\": V}");
                const int sub = ParseRegisterNumber(body["sub"], 0x1F, "sub");
                const int value = ParseRegisterNumber(body["value"], 0xFF, "value");
                Defer(connection, request, [this, sub, value](Request& r) {
                    engine.Call([sub, value] { I2CWriteRegister(static_cast<uint8_t>(sub), static_cast<uint8_t>(value)); });
                    const std::string text = json{{"sub", sub}, {"value", value}}.dump();
                    r.answer.assign(text.begin(), text.end());
                    r.contentType = "application/json";
                });
            }
        } catch (const std::invalid_argument& e) {
            return RespondText(connection, MHD_HTTP_BAD_REQUEST, std::string(e.what()) + "\n");
        }
        return MHD_YES;
    }
    if (!get && !post) return RespondText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "not a method this server knows\n");
    return RespondText(connection, MHD_HTTP_NOT_FOUND, "no such page\n");
}

Server::Server(capture::Card& card, capture::Engine& engine, ServerOptions options, Log log)
    : impl_(std::make_unique<Impl>(card, engine, std::move(options), std::move(log)))
{
    Impl& s = *impl_;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(s.options.port);
    if (getaddrinfo(s.options.host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        throw std::runtime_error("'" + s.options.host + "' is not an IPv4 or IPv6 address");
    sockaddr_storage address{};
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    const bool v6 = found->ai_family == AF_INET6;
    freeaddrinfo(found);

    s.consumer = engine.AddConsumer([&s](const capture::FramePtr& f, std::exception_ptr e) { s.OnFrame(f, e); });
    s.encoder = std::thread([&s] { s.Encode(); });
    s.worker = std::thread([&s] { s.Work(); });
    const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG | MHD_USE_TURBO |
                           (v6 ? MHD_USE_IPv6 : 0);
    s.daemon = MHD_start_daemon(flags, s.options.port, nullptr, nullptr, Access, &s,
                                MHD_OPTION_EXTERNAL_LOGGER, LogFromLibrary, &s,
                                MHD_OPTION_SOCK_ADDR, &address,
                                MHD_OPTION_CONNECTION_LIMIT, s.options.maxClients + 8u,  // room for control requests
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
                                MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
                                MHD_OPTION_NOTIFY_COMPLETED, Completed, &s,
                                MHD_OPTION_NOTIFY_CONNECTION, Connected, &s,
                                MHD_OPTION_END);
    if (!s.daemon) {
        Stop();
        throw std::runtime_error("cannot listen on " + s.options.host + ":" + port + ": " + std::strerror(errno));
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT);
    s.boundPort = info ? info->port : s.options.port;
}

uint16_t Server::port() const { return impl_->boundPort; }

void Server::Stop()
{
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopping && !s.encoder.joinable()) return;
        s.stopping = true;
        // Parked viewers end their streams cleanly (the last chunk is sent).
        for (Viewer* v : s.parked) MHD_resume_connection(v->connection);
        s.parked.clear();
    }
    s.wake.notify_all();
    s.engine.Stop();  // a snapshot in progress gives up
    if (s.worker.joinable()) s.worker.join();  // every parked request resumed with its answer
    if (s.encoder.joinable()) s.encoder.join();
    if (s.daemon) {
        // Up to a second for the streams to send their last bytes.
        for (int i = 0; i < 100; ++i) {
            const MHD_DaemonInfo* info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
            if (!info || info->num_connections == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        MHD_stop_daemon(s.daemon);
        s.daemon = nullptr;
    }
    s.engine.RemoveConsumer(s.consumer);
}

Server::~Server() { Stop(); }

}  // namespace web
