#pragma once
// The events told to an MQTT broker, for Home Assistant and the like: retained state
// topics (motion, the card online, its frames a second, recording), an availability
// topic with a last will, a snapshot at each motion start, and Home Assistant's
// discovery configs. On libmosquitto.
//
// Nothing here makes a publisher wait: the bus's listener only records the newest
// payload of each topic, and one thread of its own connects, publishes and reconnects.
// What waits while the broker is away is at most one payload per topic (the newest),
// all of it published again at each connection, so the broker always ends up with the
// state as it is now. A connection lost or refused is tried again after a pause that
// doubles up to a cap, for as long as the program runs; the log says each change once.
//
// Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "events/event_bus.h"
#include "events/mqtt_settings.h"

struct mosquitto;

namespace events {

struct MqttOptions {
    MqttBroker broker;
    std::string caFile;  // mqtts: the broker's CA (PEM); empty: the system's CAs
    std::optional<MqttCredentials> credentials;
    std::string prefix;  // the state topics' (see MqttTopics)
    std::string discovery = "homeassistant";
    MqttDevice device;
    int keepaliveSeconds = 30;
    std::chrono::milliseconds firstPause{1000};   // before the first retry
    std::chrono::milliseconds longestPause{30000};  // the pause's cap
    std::chrono::milliseconds fpsEvery{5000};
    // The card's frames a second now (the engine's health); none: no fps published.
    std::function<double()> fps;
    // Whether the recorder records; none: no recorder.
    std::function<bool()> recording;
    // The JPEG of the frame that began event `id`, null when none is kept.
    std::function<std::shared_ptr<const std::string>(uint64_t id)> snapshot;
};

class MqttPublisher {
public:
    using Log = std::function<void(const std::string&)>;

    // Starts connecting at once (the broker may be down: it is tried until it answers).
    // Throws std::runtime_error when libmosquitto refuses the settings (a CA file this
    // user cannot read, say).
    MqttPublisher(Bus& bus, MqttOptions options, Log log);
    // Publishes "offline" (retained) when connected, disconnects, ends the thread.
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    bool connected() const { return connected_; }

private:
    struct Payload {
        std::shared_ptr<const std::string> bytes;
    };
    void OnEvent(const Event& event);
    // With mutex_ held: the topic's newest payload, due to be published when it changed
    // (or always, when `again`).
    void SetLocked(const std::string& topic, std::shared_ptr<const std::string> payload, bool again = false);
    void SetLocked(const std::string& topic, const std::string& payload, bool again = false);
    // With mutex_ held: the snapshot, when due, before motion's state.
    void SnapshotAheadLocked();
    void Run();
    void PublishDue();
    void Poll(std::chrono::steady_clock::time_point now);
    // The log line for a failure, once per change of why.
    void Failed(const std::string& why);
    void PauseBeforeRetry();
    static void OnConnect(mosquitto*, void* self, int code);

    const MqttOptions options_;
    const MqttTopics topics_;
    const Log log_;
    mosquitto* client_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::pair<std::string, Payload>> retained_;  // every topic's newest, in publishing order
    std::vector<std::string> due_;                            // to publish, in order, once each
    bool recordingNow_ = false;

    // The thread's own.
    std::atomic<bool> connected_{false};
    bool socketOpen_ = false;
    std::string refused_;   // the broker's answer to the last sign-in, when it refused
    std::string lastSaid_;  // the last failure logged, "" once connected
    bool everConnected_ = false;
    std::chrono::milliseconds pause_;
    std::chrono::steady_clock::time_point nextFps_{}, nextRecording_{};

    std::unique_ptr<Bus::Subscription> subscription_;
    std::thread thread_;
};

}  // namespace events
