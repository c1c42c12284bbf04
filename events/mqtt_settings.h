#pragma once
// What serve's MQTT outlet is given: the broker's address (--mqtt URL), the sign-in
// (--mqtt-credentials FILE), the topics it publishes under, and the payloads that
// tell Home Assistant's MQTT discovery about the card. Plain functions, no connection.

#include <cstdint>
#include <string>
#include <vector>

namespace events {

struct MqttBroker {
    bool tls = false;   // mqtts://
    std::string host;   // a name or an address (an IPv6 one without its brackets)
    uint16_t port = 0;  // 1883 for mqtt://, 8883 for mqtts:// when none is given
    // The URL as the log shows it: mqtt://HOST:PORT.
    std::string url() const;
};

// "mqtt://HOST[:PORT]" or "mqtts://HOST[:PORT]" (HOST a name, an address, or [V6]);
// a final "/" is allowed. Throws std::invalid_argument saying what is wrong; a URL
// with a user or a password in it is refused without being repeated (the sign-in goes
// in a file, never on the command line).
MqttBroker ParseMqttUrl(const std::string& text);

struct MqttCredentials {
    std::string user;
    std::string password;
};

// The file's one line "user:password" (the password may hold colons; a final newline,
// CRLF too, is allowed). The file must not be readable by others. Throws
// std::runtime_error naming the file and what is wrong, never its content.
MqttCredentials ReadMqttCredentials(const std::string& path);
// The same for another outlet's sign-in: `what` names whose file it is in the errors
// ("the web hook's credentials file ...").
MqttCredentials ReadCredentialsFile(const std::string& path, const std::string& what);

// A topic prefix as given: levels split by "/", none empty, no wildcard ("+", "#"),
// not a system topic ("$..."). Throws std::invalid_argument saying what is wrong.
void CheckTopicPrefix(const std::string& prefix);

// The card as Home Assistant's device registry shows it.
struct MqttDevice {
    std::string serial;   // "FG-320", as ONVIF names the card
    std::string model;    // "frame grabber" or "frame grabber (card model)"
    std::string version;  // the program's
};

// The topics under a prefix.
struct MqttTopics {
    explicit MqttTopics(const std::string& prefix);
    std::string availability;  // "online" / "offline" (the last will)
    std::string motion;        // ON / OFF
    std::string online;        // the card: ON / OFF
    std::string fps;           // the card's frames a second, "24.9"
    std::string recording;     // ON / OFF
    std::string snapshot;      // the JPEG of the frame each motion began with
};

// "framegrab/FG-320": the prefix when none is given.
std::string DefaultTopicPrefix(const std::string& serial);

struct MqttMessage {
    std::string topic;
    std::string payload;
};

// Home Assistant's discovery configs, retained at
// <discovery>/<component>/<node_id>/<object_id>/config: a motion and an online binary
// sensor, a frames-a-second sensor, a camera on the snapshot topic and, with a
// recorder, a recording binary sensor; each with the one device and the availability
// topic.
std::vector<MqttMessage> DiscoveryConfigs(const MqttDevice& device, const MqttTopics& topics, bool recorder,
                                          const std::string& discovery = "homeassistant");

}  // namespace events
