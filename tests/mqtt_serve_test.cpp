// serve --mqtt end to end: the card model's serve against Debian's mosquitto started by
// the test on loopback, read by the broker's own client (mosquitto_sub): what Home
// Assistant's discovery finds, the retained states, the last will when serve is killed,
// a broker away (at the start, or stopped while serve runs) that leaves the pictures
// flowing, TLS, and a refused sign-in as the log says it.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/mqtt_broker.h"
#include "support/rtsp_serve.h"
#include "support/serve_client.h"
#include "support/temp_dir.h"

namespace {

using namespace serve_client;
using namespace std::chrono_literals;
using mqtt_test::Subscriber;
using mqtt_test::TestBroker;
using nlohmann::json;

const std::string kPrefix = "framegrab/FG-320";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the detector and the model several times slower: times printed, not held
#else
constexpr bool kSanitized = false;
#endif

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(MqttServe, MistakesNameTheOptionsAndNeverThePassword)
{
    ScopedTempCwd dir;
    mqtt_test::WriteText("credentials", "hass:hunter2\n", 0600);
    mqtt_test::WriteText("open-credentials", "hass:hunter2\n", 0644);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--mqtt-credentials", "credentials"}, 2, "--mqtt-credentials needs --mqtt URL"},
        {{"--mqtt-ca", "ca.pem"}, 2, "--mqtt-ca needs --mqtt URL"},
        {{"--mqtt-topic", "home/cam"}, 2, "--mqtt-topic needs --mqtt URL"},
        {{"--mqtt", "http://broker.lan"}, 2, "--mqtt 'http://broker.lan' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
        {{"--mqtt", "mqtt://broker.lan:0"}, 2, "--mqtt 'mqtt://broker.lan:0' has the port 0"},
        {{"--mqtt", "mqtt://hass:hunter2@broker.lan"}, 2, "--mqtt takes no user or password in the URL"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", "ca.pem"}, 2, "--mqtt-ca is the CA of a TLS broker: give --mqtt mqtts://"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-topic", "home/#"}, 2, "--mqtt-topic 'home/#' holds a wildcard"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-credentials", "open-credentials"}, 1,
         "the MQTT credentials file open-credentials is readable by others"},
        {{"--mqtt", "mqtts://127.0.0.1", "--mqtt-ca", "missing-ca.pem"}, 1, "cannot read the CA file missing-ca.pem"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kCtl, "--card", "sim", "serve", "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProgramResult r = RunProgram(argv, {ServerEnvironment({"SUDO_UID=", "SUDO_GID="})});
        EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
        EXPECT_TRUE(Contains(r.err, c.says)) << c.args.back() << ": " << r.err;
        EXPECT_FALSE(Contains(r.err, "hunter2")) << r.err;
    }
}

// What Home Assistant's MQTT discovery documents, per config: the keys and the values
// that must be there, and the retained payloads of the topics they name; then the card
// model's picture moving: motion ON within a second with the JPEG of its first frame,
// OFF after --motion-end.
TEST(MqttServe, HomeAssistantFindsTheCardItsStatesMotionAndTheWillWhenServeIsKilled)
{
    OpenTempCwd dir;  // serve, become nobody, looks for the file
    TestBroker broker(dir.path().string(), false);
    const std::string moving = dir.path().string() + "/moving";
    auto server = std::make_unique<ServeProcess>(
        std::vector<std::string>{"--mqtt", broker.url(), "--mqtt-credentials", broker.CredentialsFile(), "--motion",
                                 "--motion-end", "1s"},
        ServerEnvironment({"SUDO_UID=", "SUDO_GID=", "FRAMEGRAB_SIM_MOTION=" + moving}));
    ASSERT_TRUE(server->WaitForLog("MQTT: connected to mqtt://127\\.0\\.0\\.1:[0-9]+ as grabber; publishing under " + kPrefix +
                                       "/, Home Assistant discovery under homeassistant/",
                                   5s))
        << server->log();
    Subscriber sub(broker, {"homeassistant/#", kPrefix + "/#"});

    struct Expected {
        const char* topic;
        std::map<std::string, json> values;  // besides the common ones
        const char* stateKey;                // the key that names the topic of its state
        const char* statePattern;            // what that topic holds now
    };
    const Expected expected[] = {
        {"homeassistant/binary_sensor/framegrab_fg-320/motion/config",
         {{"device_class", "motion"}, {"payload_on", "ON"}, {"payload_off", "OFF"}}, "state_topic", "OFF"},
        {"homeassistant/binary_sensor/framegrab_fg-320/online/config",
         {{"device_class", "connectivity"}, {"payload_on", "ON"}, {"payload_off", "OFF"}}, "state_topic", "ON"},
        {"homeassistant/sensor/framegrab_fg-320/fps/config",
         {{"unit_of_measurement", "fps"}, {"state_class", "measurement"}}, "state_topic", "[0-9]+\\.[0-9]"},
        {"homeassistant/camera/framegrab_fg-320/snapshot/config", {}, "topic", nullptr},
    };
    std::vector<std::string> uniqueIds;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.topic);
        const auto seen = sub.WaitFor(e.topic, std::nullopt, 3s);
        ASSERT_TRUE(seen);
        EXPECT_TRUE(seen->retained);
        const json config = json::parse(seen->payload);
        for (const auto& [key, value] : e.values) EXPECT_EQ(config.value(key, json()), value) << key;
        EXPECT_EQ(config.value("availability_topic", ""), kPrefix + "/availability");
        EXPECT_EQ(config.value("payload_available", ""), "online");
        EXPECT_EQ(config.value("payload_not_available", ""), "offline");
        ASSERT_TRUE(config.contains("unique_id") && config["unique_id"].is_string());
        uniqueIds.push_back(config["unique_id"]);
        EXPECT_TRUE(config.value("name", "").size() > 0);
        const json device = config.value("device", json::object());
        EXPECT_EQ(device.value("identifiers", json()), json::array({"framegrab_fg-320"}));
        EXPECT_EQ(device.value("model", ""), "frame grabber (card model)");
        EXPECT_TRUE(Contains(device.value("name", ""), "FG-320")) << device.dump();
        EXPECT_FALSE(device.value("sw_version", "").empty());
        EXPECT_FALSE(device.contains("manufacturer")) << device.dump();
        const std::string stateTopic = config.value(e.stateKey, "");
        EXPECT_EQ(stateTopic.rfind(kPrefix + "/", 0), 0u) << stateTopic;
        if (e.statePattern) {
            const auto state = sub.WaitFor(stateTopic, std::nullopt, 3s);
            ASSERT_TRUE(state) << stateTopic;
            EXPECT_TRUE(state->retained);
            EXPECT_TRUE(std::regex_match(state->payload, std::regex(e.statePattern))) << stateTopic << ": " << state->payload;
        }
    }
    std::sort(uniqueIds.begin(), uniqueIds.end());
    EXPECT_EQ(std::unique(uniqueIds.begin(), uniqueIds.end()), uniqueIds.end()) << "unique_id shared";
    const auto online = sub.WaitFor(kPrefix + "/availability", "online", 3s);
    ASSERT_TRUE(online);
    EXPECT_TRUE(online->retained);

    mqtt_test::WriteText(moving, "");
    const auto movedAt = std::chrono::steady_clock::now();
    const auto on = sub.WaitFor(kPrefix + "/motion", "ON", kSanitized ? 10s : 3s);
    ASSERT_TRUE(on) << server->log();
    if (kSanitized) std::printf("motion ON %.0f ms after the picture moved\n", Ms(on->at - movedAt));
    else EXPECT_LT(on->at - movedAt, 1s);
    EXPECT_FALSE(on->retained);  // told as it happened, to a client already there
    const auto picture = sub.WaitFor(kPrefix + "/snapshot", std::nullopt, 1s);
    ASSERT_TRUE(picture);
    EXPECT_LE(picture->at, on->at);
    ASSERT_GT(picture->payload.size(), 1000u);
    EXPECT_EQ(picture->payload.substr(0, 3), "\xFF\xD8\xFF");  // a JPEG, whole
    EXPECT_EQ(picture->payload.substr(picture->payload.size() - 2), "\xFF\xD9");
    std::filesystem::remove(moving);
    const auto stillAt = std::chrono::steady_clock::now();
    const auto off = sub.WaitFor(kPrefix + "/motion", "OFF", kSanitized ? 10s : 4s, on->at);
    ASSERT_TRUE(off);
    EXPECT_GE(off->at - stillAt, 900ms) << "ended before --motion-end";
    if (kSanitized) std::printf("motion OFF %.0f ms after the picture stood still\n", Ms(off->at - stillAt));
    else EXPECT_LT(off->at - stillAt, 3s);

    // Killed, serve says nothing: the broker tells its last will, and keeps it.
    const std::string log = server->log();
    kill(server->pid(), SIGKILL);
    const auto killedAt = std::chrono::steady_clock::now();
    const auto offline = sub.WaitFor(kPrefix + "/availability", "offline", 3s);
    ASSERT_TRUE(offline) << broker.log();
    EXPECT_LT(offline->at - killedAt, 2s);
    server.reset();
    Subscriber later(broker, {kPrefix + "/availability"});
    const auto kept = later.WaitFor(kPrefix + "/availability", std::nullopt, 3s);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->payload, "offline");
    EXPECT_TRUE(kept->retained);
    EXPECT_FALSE(Contains(log, TestBroker::kPassword)) << log;
}

// A broker that is down at the start, then stopped while serve runs, leaves the MJPEG
// stream, snapshots and /state as they were; serve connects when it comes, and again
// after it went, and a stop says "offline" itself.
TEST(MqttServe, ABrokerAwayLeavesThePicturesFlowingAndServeReconnects)
{
    ScopedTempCwd dir;
    TestBroker broker(dir.path().string(), false);
    broker.Stop();
    ServeProcess server({"--mqtt", broker.url(), "--mqtt-credentials", broker.CredentialsFile()}, ServerEnvironment({"SUDO_UID=", "SUDO_GID="}));
    ASSERT_TRUE(server.WaitForLog("MQTT: cannot connect to mqtt://127\\.0\\.0\\.1:[0-9]+: Connection refused; trying again", 3s))
        << server.log();
    const int stream = OpenStream(server.port());
    ASSERT_GE(stream, 0);
    const auto answersAtOnce = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(Curl(server.url("/snapshot.jpg"), {"--max-time", "3"}).status, 200);
        EXPECT_EQ(Curl(server.url("/state"), {"--max-time", "3"}).status, 200);
        // Both answered while MQTT waits or fails (the snapshot may wait for a frame; a loaded
        // or sanitized build is slower): well under the time a stalled call would take.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
        EXPECT_FALSE(ReadParts(stream, 5, 3s).empty()) << "the stream stalled";
    };
    answersAtOnce("no broker yet");

    broker.Start();
    ASSERT_TRUE(server.WaitForLog("MQTT: connected", 8s)) << server.log();
    broker.Stop();
    ASSERT_TRUE(server.WaitForLog("MQTT: lost mqtt://127\\.0\\.0\\.1:[0-9]+: ", 5s)) << server.log();
    answersAtOnce("the broker gone");
    broker.Start();
    ASSERT_TRUE(server.WaitForLog("MQTT: connected[^]*MQTT: lost[^]*MQTT: connected", 8s)) << server.log();
    answersAtOnce("the broker back");
    close(stream);
    {
        // The restarted broker kept nothing: serve told it everything again.
        Subscriber sub(broker, {kPrefix + "/availability", "homeassistant/sensor/framegrab_fg-320/fps/config"});
        EXPECT_TRUE(sub.WaitFor(kPrefix + "/availability", "online", 3s).has_value());
        EXPECT_TRUE(sub.WaitFor("homeassistant/sensor/framegrab_fg-320/fps/config", std::nullopt, 3s).has_value());
        EXPECT_EQ(server.Stop(), 0) << server.log();
        EXPECT_TRUE(sub.WaitFor(kPrefix + "/availability", "offline", 3s).has_value());
    }
    // One line per change, not one per try: between two connections, no failure said twice.
    const std::string log = server.log();
    std::vector<std::string> said;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (Contains(line, "MQTT: connected")) said.clear();
        if (!Contains(line, "MQTT: cannot connect") && !Contains(line, "MQTT: lost")) continue;
        EXPECT_EQ(std::find(said.begin(), said.end(), line), said.end()) << line;
        said.push_back(line);
    }
    EXPECT_TRUE(Contains(log, "MQTT: cannot connect"))
        << log;
}

// Over TLS with the broker's CA, under a topic prefix of the operator's; then a wrong
// password, which the log says with the user and without the password.
TEST(MqttServe, OverTlsUnderItsOwnPrefixAndAWrongPasswordSaidWithoutIt)
{
    OpenTempCwd dir;  // serve, become nobody, reads the CA at each connection
    TestBroker broker(dir.path().string(), true);
    {
        ServeProcess server({"--mqtt", broker.tlsUrl(), "--mqtt-ca", broker.caFile(), "--mqtt-credentials",
                             broker.CredentialsFile(), "--mqtt-topic", "home/garage/grabber"},
                            ServerEnvironment({"SUDO_UID=", "SUDO_GID="}));
        ASSERT_TRUE(server.WaitForLog("MQTT: connected to mqtts://localhost:[0-9]+ as grabber; publishing under "
                                      "home/garage/grabber/",
                                      5s))
            << server.log();
        Subscriber sub(broker, {"home/garage/grabber/availability", "homeassistant/binary_sensor/framegrab_fg-320/motion/config"},
                       true);
        EXPECT_TRUE(sub.WaitFor("home/garage/grabber/availability", "online", 3s).has_value());
        const auto config = sub.WaitFor("homeassistant/binary_sensor/framegrab_fg-320/motion/config", std::nullopt, 3s);
        ASSERT_TRUE(config);
        EXPECT_EQ(json::parse(config->payload).value("state_topic", ""), "home/garage/grabber/motion");
        EXPECT_EQ(server.Stop(), 0) << server.log();
    }
    const std::string wrong = "Not-The-Password-42";
    ServeProcess server({"--mqtt", broker.tlsUrl(), "--mqtt-ca", broker.caFile(), "--mqtt-credentials",
                         broker.CredentialsFile(wrong)},
                        ServerEnvironment({"SUDO_UID=", "SUDO_GID="}));
    EXPECT_TRUE(server.WaitForLog("MQTT: cannot connect to mqtts://localhost:[0-9]+: the broker refused the sign-in "
                                  "\\(Connection Refused: not authori[sz]ed\\) as the user 'grabber' of --mqtt-credentials",
                                  5s))
        << server.log();
    EXPECT_EQ(Curl(server.url("/state"), {"--max-time", "3"}).status, 200);
    EXPECT_EQ(server.Stop(), 0) << server.log();
    EXPECT_FALSE(Contains(server.log(), wrong)) << server.log();
}

// With --record, discovery lists a recording sensor, and its topic follows the recorder:
// ON once a segment is being written, OFF when POST /record stops it.
TEST(MqttRecordServe, RecordingFollowsTheRecorder)
{
    OpenTempCwd dir;
    const std::string folder = dir.path().string() + "/recordings";
    mkdir(folder.c_str(), 0777);
    chmod(folder.c_str(), 0777);  // written by the user serve becomes
    TestBroker broker(dir.path().string(), false);
    ServeProcess server({"--mqtt", broker.url(), "--mqtt-credentials", broker.CredentialsFile(), "--record", folder},
                        ServerEnvironment({"SUDO_UID=", "SUDO_GID="}));
    ASSERT_TRUE(server.WaitForLog("MQTT: connected", 5s)) << server.log();
    const std::string configTopic = "homeassistant/binary_sensor/framegrab_fg-320/recording/config";
    Subscriber sub(broker, {configTopic, kPrefix + "/recording"});
    const auto config = sub.WaitFor(configTopic, std::nullopt, 3s);
    ASSERT_TRUE(config);
    const json c = json::parse(config->payload);
    EXPECT_EQ(c.value("state_topic", ""), kPrefix + "/recording");
    EXPECT_EQ(c.value("device_class", ""), "running");
    EXPECT_EQ(c.value("payload_on", ""), "ON");
    EXPECT_EQ(c.value("payload_off", ""), "OFF");
    EXPECT_EQ(c.value("availability_topic", ""), kPrefix + "/availability");
    const auto on = sub.WaitFor(kPrefix + "/recording", "ON", kSanitized ? 20s : 8s);
    ASSERT_TRUE(on) << server.log();
    const Http stop = PostJson(server, "/record", "{\"record\": false}");
    EXPECT_EQ(stop.status, 200) << stop.body;
    EXPECT_TRUE(sub.WaitFor(kPrefix + "/recording", "OFF", 5s, on->at).has_value()) << server.log();
    EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace
