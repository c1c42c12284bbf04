#include "web/api.h"
#include "web/event_state.h"
#include "web/recordings.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "capture/card_health.h"
#include "card/i2c_bus.h"
#include "card/ports.h"
#include "decoder/decoder_control.h"
#include "decoder/vocabulary.h"
#include "frame/bitmap.h"
#include "frame/frame_buffer.h"
#include "metrics/counts.h"
#include "output/bmp_file.h"
#include "output/jpeg_file.h"
#include "output/png_file.h"
#include "web/page.h"
#include "web/request_parse.h"

namespace web {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A snapshot while streaming is the newest frame when it is at most this old.
constexpr auto kNewestFrameAge = 2000ms;
constexpr auto kStatusAge = 1s;
// WHEP: offers answered at once (each waits a moment for its host candidates, seconds
// for a STUN server's), and offers waiting or being answered, in all and from one
// address (more: 503, try again in a second). One address holds at most half the
// workers.
constexpr size_t kWhepWorkers = 4;
constexpr unsigned kOffersAtOnce = 16;
constexpr unsigned kOffersPerAddress = 2;


// Called from jobs on the worker thread, since encoding takes time. A format other than "jpg" or
// "png" gives a BMP, the same fallback as in TypeOf, so the bytes and the content type stay in
// step.
std::vector<uint8_t> EncodeSnapshot(const capture::Frame& frame, const std::string& format)
{
    const auto began = Clock::now();
    Bitmap bmp = Bitmap::CreateFrame();
    CopyFrameToBitmap(frame.pixels.rows(), bmp);
    if (format == "jpg") {
        std::vector<uint8_t> jpeg = CompressJpeg(bmp);  // the window's SAVE JPG bytes
        // The time observed includes the copy into the bitmap, not the compression alone.
        metrics::Process().jpegEncode.Observe(Clock::now() - began);
        return jpeg;
    }
    if (format == "png") return EncodePng(bmp);
    std::vector<uint8_t> bytes = BmpHeaders(bmp);  // the window's SAVE bytes
    bytes.insert(bytes.end(), bmp.pixels.begin(), bmp.pixels.end());
    return bytes;
}

std::string TypeOf(const std::string& format)
{
    return format == "jpg" ? "image/jpeg" : format == "png" ? "image/png" : "image/bmp";
}

// 1-5 as kDecoderInputs (5: S-video); -1 for a value that is no input.
int InputOf(uint8_t reg)
{
    // The pointer's distance from the start of the table gives the number: the third entry is at
    // offset 2 and becomes 3. StateJson takes the 1 off again to index the same table.
    const DecoderInput* input = InputOfRegister(reg);
    return input ? static_cast<int>(input - kDecoderInputs.data()) + 1 : -1;
}

// On the engine's thread, once a bus operation has failed: on a card that is not there
// the decoder's silence is said as what it means ("no card at 0x320"), as /state says
// it; otherwise the failure as it was.
std::string BusFailure(card::Bus& bus, const std::exception& e)
{
    return CardPresentTest(bus) ? e.what() : capture::NoCardAt(bus.BasePort);
}

// The address of "1.2.3.4:5678" or "[::1]:5678", without the port.
std::string AddressOnly(const std::string& client)
{
    // "[::1]:5678" has its bracket at 4, so 3 characters from 1 are taken: "::1". Cutting at the
    // last colon, as below, would leave the brackets on.
    if (!client.empty() && client[0] == '[') return client.substr(1, client.find(']') - 1);
    return client.substr(0, client.rfind(':'));
}

}  // namespace

Api::Api(capture::Card& card, capture::Engine& engine, FrameHub& hub, Parking& parking, const AccessPolicy& policy,
         LimitedLog& log)
    : card_(card), engine_(engine), hub_(hub), parking_(parking), policy_(policy), log_(log),
      offers_(net::AdmissionLimits{kOffersAtOnce, kOffersPerAddress})
{
}

void Workers::Start(size_t threads)
{
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

bool Workers::Post(std::function<void()> job, bool first)
{
    {
        std::lock_guard lock(mutex_);
        if (quit_) return false;
        if (first) jobs_.push_front(std::move(job));
        else jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void Workers::Stop()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        dropped.swap(jobs_);
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    // What a job holds (an offer's place) goes here, outside the lock.
}

// Each of the threads.
void Workers::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
        if (quit_) return;  // what is left was answered by the stop
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what it holds is let go before the next
        lock.lock();
    }
}

// A second Stop after an explicit one does no harm: the stream is already moved out and the worker
// no longer joinable.
Api::~Api() { Stop(); }

void Api::Start()
{
    work_ = std::make_unique<capture::Stream>(engine_);
    try {
        work_->Call([this] { ReadEverything(); });
    } catch (...) {
    }
    metrics_ = std::make_unique<Metrics>(MetricsSources{&engine_, &hub_, rtspClients_, whep_, encoder_, recorder_, events_});
    hub_.SetFrameListener([this] { OnFrame(); });
    workers_.Start(1);
    if (whep_) whepWorkers_.Start(kWhepWorkers);
}

void Api::Stop()
{
    hub_.SetFrameListener({});  // no call of OnFrame is running once this returns
    std::unique_ptr<capture::Stream> work;
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        work = std::move(work_);  // nothing is posted from here on
    }
    workers_.Stop();
    whepWorkers_.Stop();
    // The engine outlives this object: what was posted here and has not begun is
    // dropped, what runs has ended once the stream is gone (its tasks take mutex_).
    work.reset();
}

// On the engine's thread: the input, the picture controls and the status, as the
// decoder holds them.
void Api::ReadEverything()
{
    Known read;
    try {
        read.input = InputOf(I2CReadRegister(card_.bus(), kRegInput));
        for (int i = 0; i < 3; ++i) read.values[i] = I2CReadRegister(card_.bus(), kPictureControls[i].subAddress);
        read.status = ReadDecoderStatus(card_.bus());
        read.statusAt = Clock::now();
        read.statusRead = true;
    } catch (const std::exception& e) {
        engine_.health().ReportDecoder(e.what());
        throw;
    }
    engine_.health().ReportDecoder("");
    std::lock_guard lock(mutex_);
    known_ = read;
}

void Api::RefreshStatus(bool force)
{
    {
        std::lock_guard lock(mutex_);
        // One read at most is outstanding, however many clients ask for the state. With a limit of
        // 1 s, a status 0.4 s old is left alone and one 1.2 s old is read again; force skips the
        // age test and nothing else.
        if (quit_ || !work_ || statusPosted_ || (!force && Clock::now() - known_.statusAt < kStatusAge)) return;
        statusPosted_ = true;
        // Posted under the lock, so Stop cannot take work_ away between the test and the call.
        work_->Post([this] { ReadStatus(); });
    }
}

// On the engine's thread.
void Api::ReadStatus()
{
    bool everything;
    {
        std::lock_guard lock(mutex_);
        everything = known_.input < 0 || known_.values[0] < 0;
    }
    try {
        if (everything) {
            ReadEverything();
        } else {
            const uint8_t status = ReadDecoderStatus(card_.bus());
            engine_.health().ReportDecoder("");
            std::lock_guard lock(mutex_);
            known_.status = status;
            known_.statusRead = true;
        }
    } catch (const std::exception& e) {
        engine_.health().ReportDecoder(e.what());
        std::lock_guard lock(mutex_);
        known_.statusRead = false;
    }
    std::lock_guard lock(mutex_);
    known_.statusAt = Clock::now();  // a failed read is not repeated at once either
    statusPosted_ = false;
}

std::optional<uint8_t> Api::RecentDecoderStatus()
{
    RefreshStatus(false);
    std::lock_guard lock(mutex_);
    if (!known_.statusRead || known_.status < 0 || Clock::now() - known_.statusAt > 3 * kStatusAge) return std::nullopt;
    return static_cast<uint8_t>(known_.status);
}

void Api::Tick()
{
    // While anyone watches, by HTTP or by H.264 (RTSP, WebRTC): a silent decoder is
    // seen by all.
    if (hub_.viewers() > 0 || (rtspClients_ && rtspClients_() > 0) || (encoder_ && encoder_->stats().subscribers > 0))
        RefreshStatus(false);
}

std::string Api::StateJson(std::optional<Role> who)
{
    RefreshStatus(false);  // for the next one; this answer is what is known now
    json state;
    char basePort[8];
    std::snprintf(basePort, sizeof basePort, "0x%03X", card_.basePort());
    const capture::HealthState health = engine_.health().state();
    state["card"] = {{"present", health.why != capture::Offline::kNoCard}, {"base_port", basePort}, {"model", card_.simulated()}};
    state["online"] = health.online;
    state["offline_reason"] = health.online ? json(nullptr) : json(health.reason);
    state["last_error"] = health.online ? json(nullptr) : json(health.lastError.empty() ? health.reason : health.lastError);
    state["since"] = IsoTime(health.since);
    {
        std::lock_guard lock(mutex_);
        state["input"] = known_.input < 0 ? json(nullptr) : json(kDecoderInputs[static_cast<size_t>(known_.input - 1)].name);
        for (int i = 0; i < 3; ++i) state[kPictureControls[i].name] = known_.values[i] < 0 ? json(nullptr) : json(known_.values[i]);
        if (known_.status < 0) {
            state["status"] = nullptr;
        } else {
            const auto status = static_cast<uint8_t>(known_.status);
            state["status"] = {{"register", status},
                               {"signal", !(status & kStatusNoSignal)},
                               {"fields_50hz", (status & kStatus50Hz) != 0},
                               {"colour", (status & kStatusColour) != 0}};
        }
    }
    state["half"] = engine_.halfPicture();
    state["fps"] = std::round(health.fps * 10) / 10;
    state["viewers"] = hub_.viewers();
    state["rtsp"] = rtspUrl_.empty() ? json(nullptr)
                                     : json{{"url", rtspUrl_}, {"clients", rtspClients_ ? rtspClients_() : 0}};
    // WebRTC: where a WHEP player asks for a session, and the sessions there are.
    // Its clients are the sessions that play; those whose peer has yet to connect are
    // no viewers.
    state["webrtc"] = whep_ ? json{{"url", "/whep"}, {"clients", whep_->count()}, {"connecting", whep_->connecting()}} : json(nullptr);
    state["frames"] = health.frames;
    // The one encoder, however many H.264 clients of whatever protocol it serves.
    if (encoder_) {
        const h264::SharedEncoder::Stats h = encoder_->stats();
        state["h264"] = {{"encoding", h.encoding},         {"subscribers", h.subscribers}, {"frames", h.frames},
                         {"key_frames", h.keyFrames},      {"bytes", h.bytes},             {"bitrate_kbps", h.bitrateKbps},
                         {"error", h.error.empty() ? json(nullptr) : json(h.error)}, {"restarts", h.restarts}};
    } else {
        state["h264"] = nullptr;
    }
    state["recording"] = recorder_ ? RecordingState(*recorder_) : json(nullptr);
    state["events"] = events_ ? EventsState(*events_, snapshots_) : json(nullptr);
    if (events_ && eventOutlets_) state["events"]["outlets"] = eventOutlets_();
    state["view_only"] = policy_.viewOnly();
    // Whether the one asking may use the controls: null when not known (a public view
    // asked without credentials).
    state["may_control"] = policy_.viewOnly() ? json(false) : who ? json(*who == Role::kOperator) : json(nullptr);
    json ranges;
    for (const PictureControl& c : kPictureControls) ranges[c.name] = {c.low, c.high};
    state["ranges"] = ranges;
    return state.dump();
}

// Puts the request to sleep until another thread has its answer. The function given to Park is the
// answer for a server that stops first. False means the connection was not parked, and the caller
// has to reply itself.
bool Api::ParkForAnswer(MHD_Connection* connection, RequestState& request)
{
    RequestState* r = &request;
    // Set before Park, because from then on another thread may wake the connection, and Handle
    // tells the second pass by this flag.
    r->parked = true;
    return parking_.Park(connection, [r] { r->AnswerText(MHD_HTTP_SERVICE_UNAVAILABLE, "the server is stopping\n"); });
}

enum MHD_Result Api::Defer(MHD_Connection* connection, RequestState& request, std::function<void(RequestState&)> work,
                           Workers& workers, bool first)
{
    RequestState* r = &request;
    if (!ParkForAnswer(connection, request))
        return ReplyText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "the server is stopping\n", {{"Connection", "close"}});
    // The work fills an answer of its own; it reaches the request only if the request
    // still waits (a stop may have answered it meanwhile).
    const bool posted = workers.Post(
        [this, connection, r, work = std::move(work)] {
            if (parking_.stopping()) return;
            RequestState result;
            try {
                work(result);
            } catch (const std::exception& e) {
                result.AnswerText(MHD_HTTP_SERVICE_UNAVAILABLE, std::string(e.what()) + "\n");
            }
            parking_.Resume(connection, [&] { *r = std::move(result); r->parked = true; r->answered = true; });
        },
        first);
    if (!posted)
        parking_.Resume(connection, [r] { r->AnswerText(MHD_HTTP_SERVICE_UNAVAILABLE, "the server is stopping\n"); });
    return MHD_YES;
}

// Prefers a frame the stream already has. Its JPEG goes out at once, PNG and BMP are encoded by
// the worker, and only when there is no recent frame is a new one captured.
enum MHD_Result Api::Snapshot(MHD_Connection* connection, RequestState& request, const std::string& format, bool head)
{
    const std::string type = TypeOf(format);
    if (head) return Reply(connection, MHD_HTTP_OK, type, nullptr, 0);  // never a capture
    const FrameHub::Encoded newest = hub_.Newest(kNewestFrameAge);
    if (newest.frame) {
        if (format == "jpg")  // the stream's own picture, at most a frame old
            return Reply(connection, MHD_HTTP_OK, type, newest.jpeg->data(), newest.jpeg->size(), {{"X-Timestamp", newest.timestamp}});
        // The job holds its own pointer and time stamp, so the picture and its X-Timestamp still
        // match when newer frames have arrived by the time it runs.
        const capture::FramePtr frame = newest.frame;
        const std::string stamp = newest.timestamp;
        return Defer(connection, request, [frame, format, type, stamp](RequestState& r) {
            r.Answer(MHD_HTTP_OK, type, EncodeSnapshot(*frame, format), {{"X-Timestamp", stamp}});
        });
    }
    const capture::HealthState health = engine_.health().state();
    // With nobody watching, an offline state does not end the request here; the capture below is
    // tried, and its own error is what the client gets.
    if (!health.online && hub_.viewers() > 0)  // the viewers' retries say it already
        return ReplyText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, health.reason + "\n");
    return Defer(connection, request, [this, format, type](RequestState& r) {
        const capture::FramePtr frame = capture::CaptureOne(engine_);
        // Thrown on the worker; Defer turns it into the 503.
        if (!frame) throw std::runtime_error("the server is stopping");
        r.Answer(MHD_HTTP_OK, type, EncodeSnapshot(*frame, format), {{"X-Timestamp", MonotonicStamp(frame->readOutEnded)}});
    });
}

void Api::OnFrame()
{
    std::lock_guard lock(mutex_);
    // Allows the next Flush while streaming; values that waited for a frame boundary are posted
    // right here.
    frameSinceFlush_ = true;
    PostFlushLocked();
}

// The caller holds mutex_. Does nothing when there is nothing to write, so it may be called after
// any change.
void Api::PostFlushLocked()
{
    // The marks for "nothing pending" differ: inputs start at 1, so 0 is free for it, while 0 is a
    // real picture value and -1 is used instead.
    const bool pending = pendingInput_ > 0 || pendingValues_[0] >= 0 || pendingValues_[1] >= 0 || pendingValues_[2] >= 0;
    if (!pending || flushPosted_ || quit_ || !work_) return;
    // While streaming, once a frame: a slider dragged writes its newest value each
    // frame, never a queue of old ones.
    if (hub_.viewers() > 0 && !frameSinceFlush_) return;
    // Values that arrive after this but before Flush runs go out with the same write, so no second
    // task is needed.
    flushPosted_ = true;
    work_->Post([this] { Flush(); });
}

void Api::Flush()
{
    int input;
    int values[3];
    std::vector<std::pair<MHD_Connection*, RequestState*>> waiters;
    {
        std::lock_guard lock(mutex_);
        input = pendingInput_;
        std::copy(std::begin(pendingValues_), std::end(pendingValues_), values);
        pendingInput_ = 0;
        std::fill(std::begin(pendingValues_), std::end(pendingValues_), -1);
        waiters.swap(waiters_);
        // From the write on: a frame that ended before it does not count for the next.
        frameSinceFlush_ = false;
    }
    std::string error;
    try {
        if (input > 0) SelectInput(card_.bus(), kDecoderInputs[static_cast<size_t>(input - 1)]);
        for (int i = 0; i < 3; ++i)
            if (values[i] >= 0) WritePictureControl(card_.bus(), kPictureControls[i].subAddress, values[i]);
    } catch (const std::exception& e) {
        error = BusFailure(card_.bus(), e);
    }
    {
        std::lock_guard lock(mutex_);
        if (error.empty()) {
            if (input > 0) known_.input = input;
            for (int i = 0; i < 3; ++i)
                if (values[i] >= 0) known_.values[i] = values[i];
        }
        flushPosted_ = false;
    }
    if (!error.empty()) log_("control", "control: " + error);
    for (auto& [connection, request] : waiters)
        parking_.Resume(connection, [&, r = request] {
            if (r->afterWrite) r->afterWrite(*r, error);
            else if (error.empty()) r->Answer(MHD_HTTP_OK, "application/json", Bytes("{\"done\":true}"));
            else r->AnswerText(MHD_HTTP_SERVICE_UNAVAILABLE, error + "\n");
        });
    std::lock_guard lock(mutex_);
    PostFlushLocked();  // values that came meanwhile, when nobody streams
}

enum MHD_Result Api::Control(MHD_Connection* connection, RequestState& request, const std::string& url,
                             const std::string& method)
{
    const bool post = method == "POST";
    if (method == "OPTIONS" && !policy_.allowOrigin().empty()) {
        return Reply(connection, MHD_HTTP_NO_CONTENT, "text/plain", nullptr, 0,
                     {{"Access-Control-Allow-Origin", policy_.allowOrigin()},
                      {"Access-Control-Allow-Methods", "GET, POST"},
                      {"Access-Control-Allow-Headers", "Content-Type, Authorization"}});
    }
    const bool readRegister = url == "/register" && method == "GET";
    if (!post && !readRegister) return ReplyText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only POST (or GET /register?sub=N)\n");
    const std::string who = method + " " + url + " from " + ClientAddress(connection);
    if (policy_.viewOnly()) return ReplyText(connection, MHD_HTTP_FORBIDDEN, "this server is view-only\n");
    const char* origin = HeaderOf(connection, "Origin");
    if (!policy_.OriginMayDrive(origin, HeaderOf(connection, "Host"))) {
        const std::string why = std::string("requests from ") + origin + " may not drive the card";
        log_("refused", "refused " + who + ": " + why, ClientNetwork(connection));
        return ReplyText(connection, MHD_HTTP_FORBIDDEN, why + "\n");
    }
    const Headers cors = policy_.allowOrigin().empty()
                             ? Headers{}
                             : Headers{{"Access-Control-Allow-Origin", policy_.allowOrigin()}, {"Vary", "Origin"}};
    json body;
    if (post) {
        const char* type = HeaderOf(connection, "Content-Type");
        if (!type || std::string(type).rfind("application/json", 0) != 0)
            return ReplyText(connection, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, "the body must be application/json\n");
        body = json::parse(request.body, nullptr, false);
        if (body.is_discarded()) return ReplyText(connection, MHD_HTTP_BAD_REQUEST, "the body is not valid JSON\n");
    }
    try {
        if (url == "/control") {
            const ControlRequest control = ParseControl(body);  // everything checked before anything is written
            if (control.half >= 0) engine_.SetHalfPicture(control.half == 1);
            const bool decoder = control.input > 0 || control.values[0] >= 0 || control.values[1] >= 0 || control.values[2] >= 0;
            if (!decoder) return Reply(connection, MHD_HTTP_OK, "application/json", "{\"done\":true}", 13, cors);
            request.headers = cors;
            if (!ParkForAnswer(connection, request))
                return ReplyText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "the server is stopping\n", {{"Connection", "close"}});
            std::lock_guard lock(mutex_);
            if (control.input > 0) pendingInput_ = control.input;
            for (int i = 0; i < 3; ++i)
                if (control.values[i] >= 0) pendingValues_[i] = control.values[i];
            waiters_.emplace_back(connection, &request);
            PostFlushLocked();
            return MHD_YES;
        }
        if (url == "/record") {
            // {"record": true} starts recording, false stops it (the segment closed whole).
            if (!recorder_) return ReplyText(connection, MHD_HTTP_NOT_FOUND, "this server does not record (serve --record DIR)\n");
            if (!body.is_object() || !body.contains("record") || !body["record"].is_boolean() || body.size() != 1)
                throw std::invalid_argument("the body must be {\"record\": true} or {\"record\": false}");
            record::Recorder* recorder = recorder_;
            const bool on = body["record"].get<bool>();
            // Answered with what the recorder then does: a stop once the segment is closed
            // (writing no more), a start once a segment is open (200), or can't be (503
            // with the recorder's word and reason), or has not yet (202: no picture to
            // record so far); each waited for a few seconds at most.
            return Defer(connection, request, [recorder, on, cors](RequestState& r) {
                if (on) recorder->Start();
                else recorder->Stop();
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                record::RecorderState now = recorder->state();
                while (std::chrono::steady_clock::now() < until && (on ? !now.writing && now.error.empty() : now.writing)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    now = recorder->state();
                }
                const unsigned status = !on || now.writing ? MHD_HTTP_OK : now.error.empty() ? MHD_HTTP_ACCEPTED : MHD_HTTP_SERVICE_UNAVAILABLE;
                r.Answer(status, "application/json", Bytes(RecordingState(*recorder).dump()), cors);
            });
        }
        if (readRegister) {
            const char* sub = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "sub");
            if (!sub) throw std::invalid_argument("sub must be given: /register?sub=17");
            const int n = ParseRegisterNumber(json(sub), kRegFirst, kRegLast, "register");
            return Defer(connection, request, [this, n, cors](RequestState& r) {
                const uint8_t value = engine_.Call([this, n] {
                    try {
                        return I2CReadRegister(card_.bus(), static_cast<uint8_t>(n));
                    } catch (const std::runtime_error& e) {
                        throw std::runtime_error(BusFailure(card_.bus(), e));
                    }
                });
                r.Answer(MHD_HTTP_OK, "application/json", Bytes(json{{"sub", n}, {"value", value}}.dump()), cors);
            });
        }
        const RegisterWrite write = ParseRegisterWrite(body);
        return Defer(connection, request, [this, write, cors](RequestState& r) {
            engine_.Call([this, write] {
                try {
                    I2CWriteRegister(card_.bus(), static_cast<uint8_t>(write.sub), static_cast<uint8_t>(write.value));
                } catch (const std::runtime_error& e) {
                    throw std::runtime_error(BusFailure(card_.bus(), e));
                }
            });
            {
                // A control or the input written by hand is what the decoder now holds.
                std::lock_guard lock(mutex_);
                for (int i = 0; i < 3; ++i)
                    if (write.sub == kPictureControls[i].subAddress) known_.values[i] = write.value;
                if (write.sub == kRegInput) known_.input = InputOf(static_cast<uint8_t>(write.value));
            }
            // Written all the same; the answer says when the decoder keeps none of it.
            json answer{{"sub", write.sub}, {"value", write.value}};
            const ReadOnlyRegister* readOnly = FindReadOnlyRegister(static_cast<unsigned>(write.sub));
            answer["read_only"] = readOnly != nullptr;
            if (readOnly) answer["note"] = NoEffectText(*readOnly);
            r.Answer(MHD_HTTP_OK, "application/json", Bytes(answer.dump()), cors);
        });
    } catch (const std::invalid_argument& e) {
        return ReplyText(connection, MHD_HTTP_BAD_REQUEST, std::string(e.what()) + "\n");
    }
}

// WHEP: a POST with the player's offer opens a session (the answer, every candidate in
// it, comes back with the session's address); a DELETE on that address ends it. Both
// are carried out by the WHEP workers (an offer makes a pipeline and waits for its
// candidates; a delete stops one), never on the server's thread nor on the worker the
// snapshots and registers use; a delete goes ahead of the offers waiting. The rules
// of /stream apply: its Host (checked for every request), an origin of the server's
// own when a browser's page asks, the viewers' limit (a session counts as a viewer
// once its peer is connected) and a share of the sessions for one address. The offers
// waiting hold places of their own: a few in all, fewer for one address.
enum MHD_Result Api::Whep(MHD_Connection* connection, RequestState& request, const std::string& url,
                          const std::string& method)
{
    const bool one = url != "/whep";
    if (!whep_) return ReplyText(connection, MHD_HTTP_NOT_FOUND, "this server has no WebRTC (it has no H.264 encoder)\n");
    Headers cors;
    if (!policy_.allowOrigin().empty())
        cors = {{"Access-Control-Allow-Origin", policy_.allowOrigin()}, {"Access-Control-Expose-Headers", "Location"}, {"Vary", "Origin"}};
    if (method == "OPTIONS") {
        Headers headers = cors;
        headers.emplace_back("Allow", one ? "DELETE, OPTIONS" : "POST, OPTIONS");
        if (!one) headers.emplace_back("Accept-Post", "application/sdp");
        if (!cors.empty()) {
            headers.emplace_back("Access-Control-Allow-Methods", one ? "DELETE" : "POST");
            headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization");
        }
        return Reply(connection, MHD_HTTP_NO_CONTENT, "text/plain", nullptr, 0, headers);
    }
    if (method != (one ? "DELETE" : "POST")) {
        // PATCH (trickled candidates) included: the answer already holds every one.
        return ReplyText(connection, MHD_HTTP_METHOD_NOT_ALLOWED,
                         one ? "only DELETE (candidates are not trickled)\n" : "only POST with an SDP offer\n",
                         {{"Allow", one ? "DELETE, OPTIONS" : "POST, OPTIONS"}});
    }
    const std::string client = ClientAddress(connection);
    const std::string source = ClientNetwork(connection);  // the log's limit is per source
    const char* origin = HeaderOf(connection, "Origin");
    if (!policy_.OriginMayDrive(origin, HeaderOf(connection, "Host"))) {
        log_("refused", "refused " + method + " " + url + " from " + client + ": requests from " + origin + " may not", source);
        return ReplyText(connection, MHD_HTTP_FORBIDDEN, std::string("requests from ") + origin + " may not open sessions\n");
    }
    if (one) {
        const std::string id = url.substr(6);
        return Defer(
            connection, request,
            [this, id, cors](RequestState& r) {
                if (whep_->Close(id)) r.Answer(MHD_HTTP_OK, "text/plain", {}, cors);
                else r.AnswerText(MHD_HTTP_NOT_FOUND, "no such session\n");
            },
            whepWorkers_, true);
    }
    const char* type = HeaderOf(connection, "Content-Type");
    if (!type || std::string(type).rfind("application/sdp", 0) != 0)
        return ReplyText(connection, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, "the body must be an SDP offer (application/sdp)\n",
                         {{"Accept-Post", "application/sdp"}});
    if (hub_.viewers() + whep_->count() >= maxClients_) {
        log_("refused", "refused a WebRTC session to " + client + ": as many viewers as allowed", source);
        return ReplyText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "as many viewers as this server takes; try later\n",
                         {{"Retry-After", "5"}});
    }
    const MHD_ConnectionInfo* from = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    std::string why;
    // Held by the job, given back when it is done (or dropped by a stop).
    auto place = std::make_shared<net::Admission::Ticket>(offers_.Admit(net::KeysOf(from ? from->client_addr : nullptr), &why));
    if (!*place) {
        log_("refused", "refused a WebRTC offer from " + client + ": " + why, source);
        return ReplyText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "too many WebRTC offers waiting; try again in a moment\n",
                         {{"Retry-After", "1"}});
    }
    std::string offer = std::move(request.body);
    const auto answer = [this, offer, client, source, cors, place](RequestState& r) {
        try {
            const webrtc::WhepSessions::Answer answer = whep_->Open(offer, AddressOnly(client));
            Headers headers = cors;
            headers.emplace_back("Location", "/whep/" + answer.id);
            r.Answer(MHD_HTTP_CREATED, "application/sdp", Bytes(answer.sdp), headers);
        } catch (const webrtc::OfferError& e) {
            r.AnswerText(MHD_HTTP_BAD_REQUEST, std::string(e.what()) + "\n");
        } catch (const webrtc::WhepSessions::TooMany& e) {
            log_("refused", "refused a WebRTC session to " + client + ": " + e.what(), source);
            r.AnswerText(MHD_HTTP_TOO_MANY_REQUESTS, std::string(e.what()) + "\n");
            r.headers = {{"Retry-After", "5"}};
        }
    };
    return Defer(connection, request, answer, whepWorkers_);
}

enum MHD_Result Api::Handle(MHD_Connection* connection, const std::string& url, const std::string& method,
                            RequestState& request)
{
    if (request.parked) {  // resumed: the answer is ready
        if (!request.answered) return ReplyText(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "no answer\n");
        return Reply(connection, request.status, request.type, request.answer.data(), request.answer.size(), request.headers);
    }
    if (onvif_ && url.rfind("/onvif/", 0) == 0) return Onvif(connection, request, url, method);
    if (request.tooLarge) return ReplyText(connection, MHD_HTTP_CONTENT_TOO_LARGE, "the body is larger than 4 KiB\n");

    const bool get = method == "GET" || method == "HEAD";
    const Route route = FindRoute(url, MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "action"));
    // Credentials, once for every route: the controls and the registers need an
    // operator, everything else a viewer (nobody with --public-view). A browser's CORS
    // preflight carries none: Control (and Whep) answers it.
    const bool controls = route == Route::kControl || route == Route::kRegister || route == Route::kRecord;
    const bool whep = route == Route::kWhep || route == Route::kWhepSession;
    std::optional<Role> who;
    if (!((controls || whep) && method == "OPTIONS")) {
        if (const auto refused = policy_.Admit(connection, controls ? Need::kControl : Need::kView, method, url, &who))
            return *refused;
    }
    switch (route) {
    case Route::kPage: {
        if (!get) return ReplyText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n");
        const std::string& page = PageHtml();
        return Reply(connection, MHD_HTTP_OK, "text/html; charset=utf-8", page.data(), page.size());
    }
    case Route::kFavicon: {
        if (!get) return ReplyText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n");
        const std::string_view icon = FaviconPng();
        return Reply(connection, MHD_HTTP_OK, "image/png", icon.data(), icon.size());
    }
    case Route::kStream: {
        if (!get) return ReplyText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n");
        if (method == "HEAD")
            return Reply(connection, MHD_HTTP_OK, "multipart/x-mixed-replace; boundary=frame", nullptr, 0);
        MHD_Response* response = hub_.OpenStream(connection, ClientAddress(connection));
        if (!response) {
            log_("refused", "refused a stream to " + ClientAddress(connection) + ": as many viewers as allowed",
                 ClientNetwork(connection));
            return ReplyText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "as many viewers as this server takes; try later\n",
                             {{"Retry-After", "5"}});
        }
        request.stream = true;
        const enum MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
        MHD_destroy_response(response);
        return result;
    }
    case Route::kSnapshotJpg:
    case Route::kSnapshotPng:
    case Route::kSnapshotBmp:
        if (!get) return ReplyText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n");
        return Snapshot(connection, request, route == Route::kSnapshotJpg ? "jpg" : route == Route::kSnapshotPng ? "png" : "bmp",
                        method == "HEAD");
    case Route::kState: {
        if (!get) return ReplyText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n");
        const std::string text = StateJson(who);
        return Reply(connection, MHD_HTTP_OK, "application/json", text.data(), text.size());
    }
    case Route::kMetrics: {
        if (!get) return ReplyText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n");
        if (!metrics_) return ReplyText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "not started\n");
        const std::string text = metrics_->Render();
        return Reply(connection, MHD_HTTP_OK, kMetricsType, text.data(), text.size());
    }
    case Route::kControl:
    case Route::kRegister:
    case Route::kRecord:
        return Control(connection, request, url, method);
    case Route::kWhep:
    case Route::kWhepSession:
        return Whep(connection, request, url, method);
    case Route::kRecordings:
        if (!get) return ReplyText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n");
        if (!recorder_) return ReplyText(connection, MHD_HTTP_NOT_FOUND, "this server does not record (serve --record DIR)\n");
        return ServeRecordingList(connection, *recorder_);
    case Route::kRecording:
        if (!get) return ReplyText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n");
        if (!recorder_) return ReplyText(connection, MHD_HTTP_NOT_FOUND, "this server does not record (serve --record DIR)\n");
        return ServeRecording(connection, *recorder_, url.substr(std::string("/recordings/").size()), method == "HEAD");
    case Route::kEventSnapshot:
        if (!get) return ReplyText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n");
        return EventSnapshot(connection, url, method == "HEAD");
    case Route::kUnknown:
        break;
    }
    if (!get && method != "POST") return ReplyText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "not a method this server knows\n");
    return ReplyText(connection, MHD_HTTP_NOT_FOUND, "no such page\n");
}

}  // namespace web
