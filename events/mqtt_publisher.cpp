#include "events/mqtt_publisher.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace events {

namespace {

using Clock = std::chrono::steady_clock;

// How long one round of the network loop waits for the socket: the longest an event
// waits to be sent, and a stop to be seen.
constexpr int kLoopMs = 100;
constexpr auto kRecordingEvery = std::chrono::seconds(1);

void InitLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string Seconds(std::chrono::milliseconds d)
{
    char text[16];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(d.count()) / 1000);
    return text;
}

}  // namespace

MqttPublisher::MqttPublisher(Bus& bus, MqttOptions options, Log log)
    : options_(std::move(options)), topics_(options_.prefix), log_(std::move(log)), pause_(options_.firstPause)
{
    InitLibrary();
    // The broker knows one connection per id: the card's, and this process's.
    const std::string id = "framegrab-" + options_.device.serial + "-" + std::to_string(getpid());
    client_ = mosquitto_new(id.c_str(), true, this);
    if (!client_) throw std::runtime_error(std::string("MQTT: cannot make a client: ") + std::strerror(errno));
    const auto check = [this](int rc, const std::string& what) {
        if (rc == MOSQ_ERR_SUCCESS) return;
        const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        mosquitto_destroy(client_);
        throw std::runtime_error("MQTT: " + what + ": " + why);
    };
    // Should serve die, the broker tells "offline" for it.
    static const char kOffline[] = "offline";
    check(mosquitto_will_set(client_, topics_.availability.c_str(), static_cast<int>(sizeof kOffline - 1), kOffline, 1, true),
          "cannot set the last will");
    if (options_.credentials)
        check(mosquitto_username_pw_set(client_, options_.credentials->user.c_str(), options_.credentials->password.c_str()),
              "cannot set the sign-in");
    if (options_.broker.tls) {
        if (!options_.caFile.empty()) {
            // libmosquitto opens the file here, as the user serve runs as by now.
            if (access(options_.caFile.c_str(), R_OK) != 0) {
                const int why = errno;
                mosquitto_destroy(client_);
                throw std::runtime_error("MQTT: cannot read the CA file " + options_.caFile + " (" + std::strerror(why) +
                                         "): serve reads it at each connection, as the user it runs as");
            }
            check(mosquitto_tls_set(client_, options_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr),
                  "cannot use the CA file " + options_.caFile);
        } else {
            check(mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1), "cannot use the system's CAs");
        }
    }
    mosquitto_connect_callback_set(client_, &MqttPublisher::OnConnect);

    {
        std::lock_guard lock(mutex_);
        // Discovery first, then the states, and last the availability that makes them
        // count: the order of every (re)connection's publishing.
        for (const MqttMessage& config :
             DiscoveryConfigs(options_.device, topics_, static_cast<bool>(options_.recording), options_.discovery))
            SetLocked(config.topic, config.payload);
        // The subscription and the kinds active now under one lock: an event published
        // meanwhile waits for this and then lands on top.
        subscription_ = bus.Subscribe([this](const Event& event) { OnEvent(event); });
        const auto active = bus.active();
        SetLocked(topics_.motion, active[static_cast<size_t>(Kind::kMotion)].active ? "ON" : "OFF");
        SetLocked(topics_.online, active[static_cast<size_t>(Kind::kOffline)].active ? "OFF" : "ON");
        if (options_.recording) {
            recordingNow_ = options_.recording();
            SetLocked(topics_.recording, recordingNow_ ? "ON" : "OFF");
        }
        SetLocked(topics_.availability, "online");
    }
    thread_ = std::thread([this] { Run(); });
}

MqttPublisher::~MqttPublisher()
{
    subscription_.reset();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    mosquitto_destroy(client_);
}

void MqttPublisher::OnEvent(const Event& event)
{
    // On the publisher's thread: only the newest payloads are noted; the thread sends.
    std::shared_ptr<const std::string> jpeg;
    if (event.kind == Kind::kMotion && event.start && options_.snapshot) jpeg = options_.snapshot(event.id);
    {
        std::lock_guard lock(mutex_);
        switch (event.kind) {
        case Kind::kMotion:
            // The picture before the state, so that whoever acts on ON finds it there.
            if (jpeg) SetLocked(topics_.snapshot, std::move(jpeg), true);
            SetLocked(topics_.motion, event.start ? "ON" : "OFF");
            break;
        case Kind::kOffline: SetLocked(topics_.online, event.start ? "OFF" : "ON"); break;
        default: return;
        }
    }
    wake_.notify_all();
}

void MqttPublisher::SetLocked(const std::string& topic, const std::string& payload, bool again)
{
    SetLocked(topic, std::make_shared<const std::string>(payload), again);
}

void MqttPublisher::SetLocked(const std::string& topic, std::shared_ptr<const std::string> payload, bool again)
{
    auto it = std::find_if(retained_.begin(), retained_.end(), [&](const auto& entry) { return entry.first == topic; });
    if (it == retained_.end()) {
        retained_.push_back({topic, {std::move(payload)}});
    } else {
        if (!again && *it->second.bytes == *payload) return;
        it->second.bytes = std::move(payload);
    }
    if (std::find(due_.begin(), due_.end(), topic) == due_.end()) due_.push_back(topic);
    if (topic == topics_.snapshot) SnapshotAheadLocked();
}

void MqttPublisher::SnapshotAheadLocked()
{
    // Whoever acts on motion's ON fetches the picture then: when both wait, the picture
    // goes first, though motion waited longer (an OFF not yet sent, a reconnection's
    // first-seen order).
    const auto motion = std::find(due_.begin(), due_.end(), topics_.motion);
    const auto snapshot = std::find(due_.begin(), due_.end(), topics_.snapshot);
    if (motion == due_.end() || snapshot == due_.end() || snapshot < motion) return;
    std::rotate(motion, snapshot, snapshot + 1);
}

void MqttPublisher::OnConnect(mosquitto*, void* self, int code)
{
    // On the thread, inside mosquitto_loop: the broker's answer to the sign-in.
    auto* publisher = static_cast<MqttPublisher*>(self);
    const MqttOptions& options = publisher->options_;
    if (code != 0) {
        std::string answer = mosquitto_connack_string(code);
        if (!answer.empty() && answer.back() == '.') answer.pop_back();
        publisher->refused_ = "the broker refused the sign-in (" + answer + ") " +
                              (options.credentials ? "as the user '" + options.credentials->user + "' of --mqtt-credentials"
                                                   : "without credentials (--mqtt-credentials FILE gives them)");
        return;
    }
    publisher->connected_ = true;
    publisher->everConnected_ = true;
    publisher->pause_ = options.firstPause;
    publisher->lastSaid_.clear();
    publisher->log_("MQTT: connected to " + options.broker.url() +
                    (options.credentials ? " as " + options.credentials->user : std::string()) + "; publishing under " +
                    options.prefix + "/, Home Assistant discovery under " + options.discovery + "/");
    // The broker may have lost what it kept (a restart without persistence): all of it again.
    std::lock_guard lock(publisher->mutex_);
    publisher->due_.clear();
    for (const auto& entry : publisher->retained_) publisher->due_.push_back(entry.first);
    publisher->SnapshotAheadLocked();
}

void MqttPublisher::Failed(const std::string& why)
{
    if (why == lastSaid_) return;
    lastSaid_ = why;
    const std::string retry = "; trying again after " + Seconds(pause_) + ", the pause doubling up to " +
                              Seconds(options_.longestPause);
    log_(std::string(everConnected_ ? "MQTT: lost " : "MQTT: cannot connect to ") + options_.broker.url() + ": " + why + retry);
}

void MqttPublisher::PauseBeforeRetry()
{
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, pause_, [this] { return stopping_; });
    pause_ = std::min(pause_ * 2, options_.longestPause);
}

void MqttPublisher::Run()
{
    const auto describe = [this](int rc, int error) -> std::string {
        if (rc == MOSQ_ERR_ERRNO) return error ? std::strerror(error) : "the connection failed";
        if (rc == MOSQ_ERR_TLS)
            return "TLS failed (is the broker's certificate signed by " +
                   (options_.caFile.empty() ? std::string("a CA the system trusts") : options_.caFile) +
                   " and made out to " + options_.broker.host + "?)";
        if (rc == MOSQ_ERR_CONN_LOST) return "the connection was lost";
        return mosquitto_strerror(rc);
    };
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        if (!socketOpen_) {
            refused_.clear();
            errno = 0;
            const int rc = mosquitto_connect_async(client_, options_.broker.host.c_str(), options_.broker.port,
                                                   options_.keepaliveSeconds);
            if (rc != MOSQ_ERR_SUCCESS) {
                Failed(describe(rc, errno));
                PauseBeforeRetry();
                continue;
            }
            socketOpen_ = true;
        }
        errno = 0;
        const int rc = mosquitto_loop(client_, kLoopMs, 1);
        if (rc == MOSQ_ERR_SUCCESS) {
            Poll(Clock::now());
            PublishDue();
            continue;
        }
        const int error = errno;
        socketOpen_ = false;
        connected_ = false;
        Failed(refused_.empty() ? describe(rc, error) : refused_);
        PauseBeforeRetry();
    }
    if (!connected_) return;
    // A stop: "offline" said by serve itself (a clean disconnect sends no last will).
    static const char kOffline[] = "offline";
    mosquitto_publish(client_, nullptr, topics_.availability.c_str(), static_cast<int>(sizeof kOffline - 1), kOffline, 1, true);
    mosquitto_disconnect(client_);
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < until && mosquitto_loop(client_, 50, 1) == MOSQ_ERR_SUCCESS) {
    }
    connected_ = false;
}

void MqttPublisher::Poll(Clock::time_point now)
{
    if (options_.fps && now >= nextFps_) {
        nextFps_ = now + options_.fpsEvery;
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", options_.fps());
        std::lock_guard lock(mutex_);
        SetLocked(topics_.fps, text, true);  // every few seconds, changed or not
    }
    if (options_.recording && now >= nextRecording_) {
        nextRecording_ = now + kRecordingEvery;
        const bool recording = options_.recording();
        std::lock_guard lock(mutex_);
        if (recording != recordingNow_) SetLocked(topics_.recording, recording ? "ON" : "OFF");
        recordingNow_ = recording;
    }
}

void MqttPublisher::PublishDue()
{
    // While the socket has not taken what was sent before (a broker that stalls), the
    // newest payloads wait here, one a topic, rather than pile up in libmosquitto.
    if (!connected_ || mosquitto_want_write(client_)) return;
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> batch;
    {
        std::lock_guard lock(mutex_);
        for (const std::string& topic : due_) {
            const auto it = std::find_if(retained_.begin(), retained_.end(), [&](const auto& entry) { return entry.first == topic; });
            batch.push_back({topic, it->second.bytes});
        }
        due_.clear();
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        const auto& [topic, bytes] = batch[i];
        const int rc = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(bytes->size()), bytes->data(), 1, true);
        if (rc == MOSQ_ERR_SUCCESS) continue;
        // Not sent (the connection just went): kept due, before anything newer.
        std::lock_guard lock(mutex_);
        std::vector<std::string> left;
        for (size_t j = i; j < batch.size(); ++j) left.push_back(batch[j].first);
        for (const std::string& topic2 : due_)
            if (std::find(left.begin(), left.end(), topic2) == left.end()) left.push_back(topic2);
        due_ = std::move(left);
        SnapshotAheadLocked();
        return;
    }
}

}  // namespace events
