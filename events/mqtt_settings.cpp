/*
 * Turns the text given for an MQTT outlet into checked values and builds the discovery messages
 * from them, without opening a connection. The parsing and checking functions work alone and
 * report bad input by throwing, so a value they return or let pass has already met their rules.
 * Topic names come from joining a prefix with fixed endings, and DiscoveryConfigs puts those same
 * names into its JSON, so that Home Assistant listens where the states are published. No state is
 * kept between calls.
 */
#include "events/mqtt_settings.h"
#include "events/secret_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace events {

std::string MqttBroker::url() const
{
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

MqttBroker ParseMqttUrl(const std::string& text)
{
    const std::string form = "mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    MqttBroker broker;
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
        // The scheme's default port, kept unless a port in the text replaces it below.
        broker.port = 1883;
    } else if (text.rfind("mqtts://", 0) == 0) {
        rest = text.substr(8);
        broker.tls = true;
        broker.port = 8883;
    } else {
        throw std::invalid_argument("'" + text + "' is not " + form);
    }
    // A user or password would show in `ps` and in shell histories: not repeated here.
    if (rest.find('@') != std::string::npos)
        throw std::invalid_argument("takes no user or password in the URL: give them in --mqtt-credentials FILE");
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    const auto bad = [&] { return std::invalid_argument("'" + text + "' is not " + form); };
    if (rest.empty() || rest.find_first_of("/?# ") != std::string::npos) throw bad();
    std::string port;
    // For [::1]:1884 the bracket closes at index 4, the host is ::1 and the port text starts at
    // index 6. A close at index 1 means empty brackets.
    if (rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close == 1) throw bad();
        broker.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') throw bad();
            port = rest.substr(close + 2);
            if (port.empty()) throw bad();
        }
    } else {
        // Without brackets, a second colon leaves no way to tell the port from the address's last
        // group.
        if (std::count(rest.begin(), rest.end(), ':') > 1)
            throw std::invalid_argument("'" + text + "' has an IPv6 address out of brackets: mqtt://[ADDRESS]:PORT");
        const size_t colon = rest.find(':');
        // With no colon, substr(0, npos) takes the whole text as the host.
        broker.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) throw bad();
        }
        if (broker.host.empty()) throw bad();
    }
    if (!port.empty()) {
        // The bound is tested before each further digit, so value stays below 655360 and cannot
        // overflow, however long the text. 655360 is refused at its sixth digit by the loop; 70000
        // gets through it and is refused by the range check after it.
        unsigned long value = 0;
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535) throw bad();
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        if (value < 1 || value > 65535)
            throw std::invalid_argument("'" + text + "' has the port " + port + ": a port is 1-65535");
        broker.port = static_cast<uint16_t>(value);
    }
    return broker;
}

MqttCredentials ReadMqttCredentials(const std::string& path) { return ReadCredentialsFile(path, "the MQTT credentials file"); }

MqttCredentials ReadCredentialsFile(const std::string& path, const std::string& what)
{
    const std::vector<std::string> lines = ReadPrivateLines(path, what);
    const std::string expected = what + " " + path + " must hold one line user:password";
    // ReadPrivateLines has already dropped final blank lines, so a blank line counted here stands
    // before some text. The error gives the count, never the content.
    if (lines.size() != 1) throw std::runtime_error(expected + " (it has " + std::to_string(lines.size()) + ")");
    // Split at the first colon: cam:a:b gives user cam and password a:b. A user therefore cannot
    // hold a colon, and neither part may be empty.
    const size_t colon = lines[0].find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == lines[0].size())
        throw std::runtime_error(expected + " (a user before the first colon, a password after it)");
    return {lines[0].substr(0, colon), lines[0].substr(colon + 1)};
}

void CheckTopicPrefix(const std::string& prefix)
{
    const std::string shown = "'" + prefix + "'";
    // Tested first, since front() and back() below need at least one character.
    if (prefix.empty()) throw std::invalid_argument("is empty: give levels such as home/framegrab");
    if (prefix.find_first_of("+#") != std::string::npos)
        throw std::invalid_argument(shown + " holds a wildcard (+ or #), which only subscriptions may use");
    if (prefix[0] == '$') throw std::invalid_argument(shown + " is a broker's system topic ($...)");
    // The prefix is left out of this message: what() returns a C string, which would seem to end
    // at the NUL.
    if (prefix.find('\0') != std::string::npos) throw std::invalid_argument("holds a NUL character");
    if (prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos)
        throw std::invalid_argument(shown + " has an empty level (a '/' at an end, or two together)");
}

// The prefix is joined as it stands; a final slash would make an empty level, which
// CheckTopicPrefix refuses.
MqttTopics::MqttTopics(const std::string& prefix)
    : availability(prefix + "/availability"),
      motion(prefix + "/motion"),
      online(prefix + "/online"),
      fps(prefix + "/fps"),
      recording(prefix + "/recording"),
      snapshot(prefix + "/snapshot")
{
}

std::string DefaultTopicPrefix(const std::string& serial) { return "framegrab/" + serial; }

namespace {

// Discovery's node_id and object_id take letters, digits, '_' and '-' only.
std::string NodeId(const std::string& serial)
{
    std::string id = "framegrab_";
    for (char c : serial) {
        // The character functions are undefined for negative char values, hence the cast. FG-320
        // becomes framegrab_fg-320, and a space or dot becomes an underscore.
        const auto u = static_cast<unsigned char>(c);
        id += std::isalnum(u) || c == '-' || c == '_' ? static_cast<char>(std::tolower(u)) : '_';
    }
    return id;
}

}  // namespace

std::vector<MqttMessage> DiscoveryConfigs(const MqttDevice& device, const MqttTopics& topics, bool recorder,
                                          const std::string& discovery)
{
    using nlohmann::json;
    const std::string node = NodeId(device.serial);
    // The same block goes into every config; its shared identifier makes Home Assistant group the
    // entities under one device.
    const json card = {{"identifiers", json::array({node})},
                       {"name", "Frame grabber " + device.serial},
                       {"model", device.model},
                       {"serial_number", device.serial},
                       {"sw_version", device.version}};
    std::vector<MqttMessage> configs;
    const auto add = [&](const std::string& component, const std::string& object, json config) {
        // Home Assistant recognises an entity by this id, for example framegrab_fg-320_motion;
        // changing how it is formed makes existing entities appear as new ones.
        config["unique_id"] = node + "_" + object;
        config["availability_topic"] = topics.availability;
        config["payload_available"] = "online";
        config["payload_not_available"] = "offline";
        config["device"] = card;
        // A topic looks like homeassistant/binary_sensor/framegrab_fg-320/motion/config. dump()
        // throws when a string is not valid UTF-8, so the device's texts must be.
        configs.push_back({discovery + "/" + component + "/" + node + "/" + object + "/config", config.dump()});
    };
    // For the binary sensors only: these payloads must match the ON and OFF published on their
    // state topics.
    const auto onOff = [](json config) {
        config["payload_on"] = "ON";
        config["payload_off"] = "OFF";
        return config;
    };
    add("binary_sensor", "motion",
        onOff({{"name", "Motion"}, {"device_class", "motion"}, {"state_topic", topics.motion}}));
    add("binary_sensor", "online",
        onOff({{"name", "Card online"}, {"device_class", "connectivity"}, {"state_topic", topics.online}}));
    add("sensor", "fps",
        {{"name", "Frame rate"},
         {"state_topic", topics.fps},
         {"unit_of_measurement", "fps"},
         {"state_class", "measurement"},
         {"suggested_display_precision", 1}});
    // An MQTT camera names its source topic rather than state_topic, as the payload there is the
    // picture itself.
    add("camera", "snapshot", {{"name", "Motion snapshot"}, {"topic", topics.snapshot}});
    if (recorder)
        add("binary_sensor", "recording",
            onOff({{"name", "Recording"}, {"device_class", "running"}, {"state_topic", topics.recording}}));
    return configs;
}

}  // namespace events
