#pragma once
// The server's endpoints. No request waits for the bus: /state comes from what the
// server knows (the controls it wrote, the status read at most once a second while
// someone asks or watches), control writes are merged (the newest value of each
// control written once between two frames, every request that asked answered when its
// value, or a newer one, is on the decoder), and a snapshot while streaming is the
// newest encoded frame. What must touch the card (a snapshot with nobody watching, a
// register) is parked and carried out by a worker on the capture engine. WHEP's offers
// and deletes (each offer makes a pipeline and waits for its candidates) are parked
// for workers of their own, a bounded number waiting, so that nothing else ever waits
// behind them.
//
//   GET  /                     the page: live picture, controls, register panel, status
//   GET  /stream, /?action=stream            multipart/x-mixed-replace Motion-JPEG
//   GET  /snapshot.jpg, /snapshot, /?action=snapshot, /snapshot.png, /snapshot.bmp
//   GET  /state                JSON: card, decoder, status, fps, viewers, faults
//   GET  /metrics              Prometheus' text format: frames, failures, timings, clients, bytes
//   GET  /events/ID/snapshot.jpg   the picture that began event ID (motion), while kept
//   POST /control              JSON: input, brightness, contrast, saturation, half
//   GET  /register?sub=N, POST /register {"sub": N, "value": V}
//   POST /whep                 WHEP: an SDP offer (application/sdp) in, 201 and the answer out
//   DELETE /whep/ID            the WebRTC session ends

#include <microhttpd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/card.h"
#include "capture/engine.h"
#include "events/event_bus.h"
#include "events/snapshots.h"
#include "net/admission.h"
#include "h264/shared_encoder.h"
#include "record/recorder.h"
#include "web/access_policy.h"
#include "web/frame_hub.h"
#include "web/http_reply.h"
#include "web/log_limit.h"
#include "web/metrics.h"
#include "web/parking.h"
#include "webrtc/whep.h"
#include "onvif/event_service.h"
#include "onvif/services.h"
#include "onvif/ws_security.h"

namespace web {

// One request's own state, from its headers to its answer.
struct RequestState {
    std::string body;
    bool tooLarge = false;
    bool stream = false;    // a viewer's stream: it ends when the viewer goes
    bool parked = false;    // waiting for the worker or the decoder
    bool answered = false;  // the answer below is ready
    unsigned status = 200;
    std::string type;
    std::vector<uint8_t> answer;
    Headers headers;
    // A parked control write's own answer, once it is written (error: why not; empty
    // when written); none: the JSON of /control.
    std::function<void(RequestState&, const std::string& error)> afterWrite;
    void Answer(unsigned s, const std::string& t, std::vector<uint8_t> bytes, Headers h = {})
    {
        status = s;
        type = t;
        answer = std::move(bytes);
        headers = std::move(h);
        answered = true;
    }
    void AnswerText(unsigned s, const std::string& text)
    {
        Answer(s, "text/plain; charset=utf-8", std::vector<uint8_t>(text.begin(), text.end()));
    }
};

// Threads that carry out parked requests' work in the order posted (or a job first, ahead
// of those waiting). Post and Stop from any thread but theirs.
class Workers {
public:
    Workers() = default;
    ~Workers() { Stop(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    void Start(size_t threads);
    // False once stopping: the job will not run.
    bool Post(std::function<void()> job, bool first = false);
    // The jobs under way end, those not begun are dropped; the threads end.
    void Stop();

private:
    void Run();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

class Api {
public:
    Api(capture::Card& card, capture::Engine& engine, FrameHub& hub, Parking& parking, const AccessPolicy& policy,
        LimitedLog& log);
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // The RTSP side's URL and client count, for /state (none: both empty).
    void SetRtsp(std::string url, std::function<size_t()> clients)
    {
        rtspUrl_ = std::move(url);
        rtspClients_ = std::move(clients);
    }
    // The process's one H.264 encoder, for /state (none: null).
    void SetEncoder(const h264::SharedEncoder* encoder) { encoder_ = encoder; }
    // The WebRTC sessions (none: no WebRTC); those playing count with the viewers
    // against the limit.
    void SetWhep(webrtc::WhepSessions* whep, unsigned maxClients)
    {
        whep_ = whep;
        maxClients_ = maxClients;
    }
    // ONVIF (serve --onvif) at /onvif/device_service, /onvif/media_service and
    // /onvif/imaging_service, signed by these users (none: open; viewOpen: the reads need
    // nobody, as with --public-view); without it those paths are 404. With the process's
    // events, the event service at /onvif/event_service and its pull points too.
    void SetOnvif(std::unique_ptr<onvif::Services> services, std::vector<onvif::User> users, bool viewOpen,
                  events::Bus* events = nullptr)
    {
        onvif_ = std::move(services);
        onvifUsers_ = std::move(users);
        onvifViewOpen_ = viewOpen;
        if (events) onvifEvents_ = std::make_unique<onvif::EventService>(*events, onvif_->options().https);
    }
    // The recorder, for /state, /record and /recordings (none: null).
    void SetRecorder(record::Recorder* recorder) { recorder_ = recorder; }
    // The process's events, for /state and /metrics, and their pictures at
    // /events/ID/snapshot.jpg (none: null).
    void SetEvents(const events::Bus* bus, const events::Snapshots* snapshots)
    {
        events_ = bus;
        snapshots_ = snapshots;
    }
    // The figures of the events' outlets for /state (ServerOptions::eventOutlets).
    void SetEventOutlets(std::function<nlohmann::json()> outlets) { eventOutlets_ = std::move(outlets); }
    // Reads what the decoder holds once (the state starts from it) and starts the workers.
    void Start();
    // The request has arrived whole (headers and body); on the library's thread.
    enum MHD_Result Handle(MHD_Connection* connection, const std::string& url, const std::string& method,
                           RequestState& request);
    // Once a second (the server's housekeeping thread): the status read again while
    // someone watches.
    void Tick();
    // The decoder's status register as last read within the last few seconds (nothing
    // when it was not, or the last read failed); asks for a new read when it is over a
    // second old. Never waits.
    std::optional<uint8_t> RecentDecoderStatus();
    // The workers and the engine's calls end; parked requests were answered by the stop.
    void Stop();

private:
    struct Known {  // what the server knows the decoder holds; -1: not known
        int input = -1;  // 1-4, 5 = S-video
        int values[3] = {-1, -1, -1};
        int status = -1;
        std::chrono::steady_clock::time_point statusAt{};  // when last read, or tried
        bool statusRead = false;  // that read gave `status`
    };

    // Parks the request until its answer is filled in (a stop answers 503); false when
    // the server is stopping and nothing was parked.
    bool ParkForAnswer(MHD_Connection* connection, RequestState& request);
    // Parks the request until `work` (on one of `workers`, first: ahead of those
    // waiting) has filled its answer.
    enum MHD_Result Defer(MHD_Connection* connection, RequestState& request, std::function<void(RequestState&)> work,
                          Workers& workers, bool first = false);
    enum MHD_Result Defer(MHD_Connection* connection, RequestState& request, std::function<void(RequestState&)> work)
    {
        return Defer(connection, request, std::move(work), workers_);
    }
    enum MHD_Result Snapshot(MHD_Connection* connection, RequestState& request, const std::string& format, bool head);
    enum MHD_Result EventSnapshot(MHD_Connection* connection, const std::string& url, bool head);
    enum MHD_Result Control(MHD_Connection* connection, RequestState& request, const std::string& url,
                            const std::string& method);
    enum MHD_Result Whep(MHD_Connection* connection, RequestState& request, const std::string& url,
                         const std::string& method);
    enum MHD_Result Onvif(MHD_Connection* connection, RequestState& request, const std::string& url, const std::string& method);
    enum MHD_Result OnvifEvents(MHD_Connection* connection, RequestState& request, const std::string& url,
                                const onvif::Request& soap, const std::string& user);
    std::string StateJson(std::optional<Role> who);  // who asks: for "may_control"
    void RefreshStatus(bool force);
    void ReadEverything();  // on the engine's thread
    void ReadStatus();      // on the engine's thread
    void OnFrame();
    void PostFlushLocked();
    void Flush();  // on the engine's thread

    capture::Card& card_;
    capture::Engine& engine_;
    FrameHub& hub_;
    Parking& parking_;
    const AccessPolicy& policy_;
    LimitedLog& log_;
    std::string rtspUrl_;  // set before Start(), read-only after
    std::function<size_t()> rtspClients_;
    const h264::SharedEncoder* encoder_ = nullptr;  // set before Start()
    webrtc::WhepSessions* whep_ = nullptr;  // set before Start(), read-only after
    unsigned maxClients_ = 0;
    record::Recorder* recorder_ = nullptr;          // set before Start()
    const events::Bus* events_ = nullptr;           // set before Start()
    const events::Snapshots* snapshots_ = nullptr;  // set before Start()
    std::function<nlohmann::json()> eventOutlets_;  // set before Start()
    std::unique_ptr<Metrics> metrics_;              // made by Start(), read-only after
    std::unique_ptr<onvif::Services> onvif_;        // set before Start(), read-only after
    std::vector<onvif::User> onvifUsers_;
    bool onvifViewOpen_ = false;
    onvif::TokenCheck onvifTokens_;                 // the nonces seen, against replays
    std::unique_ptr<onvif::EventService> onvifEvents_;  // set before Start(); its pulls resume parked requests

    std::mutex mutex_;  // everything below
    // The API's own work on the engine (status reads, control writes): dropped or
    // waited for when it stops.
    std::unique_ptr<capture::Stream> work_;
    Known known_;
    bool statusPosted_ = false;
    // Control values asked for and not yet on the decoder, and who waits for them.
    int pendingInput_ = 0;
    int pendingValues_[3] = {-1, -1, -1};
    std::vector<std::pair<MHD_Connection*, RequestState*>> waiters_;
    bool flushPosted_ = false;
    bool frameSinceFlush_ = true;

    bool quit_ = false;

    // Snapshots to encode, registers, /record: one thread.
    Workers workers_;
    // WHEP's offers and deletes; the offers waiting or being answered hold places here
    // (a few in all, fewer for one address).
    Workers whepWorkers_;
    net::Admission offers_;
};

}  // namespace web
