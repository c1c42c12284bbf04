// MQTT: the settings serve takes (the broker's URL, the credentials file, the topic
// prefix), and the publisher against Debian's mosquitto started here on loopback, read
// by mosquitto_sub: the bus's events on their retained topics, the snapshot at a motion
// start, the last will, a broker that is down or restarts, a refused sign-in, TLS.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events/event_bus.h"
#include "events/mqtt_publisher.h"
#include "events/mqtt_settings.h"
#include "support/mqtt_broker.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using mqtt_test::Subscriber;
using mqtt_test::TestBroker;

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(MqttSettings, BrokerUrls)
{
    struct Case {
        const char* text;
        bool tls;
        const char* host;
        int port;
        const char* shown;
    };
    const Case cases[] = {
        {"mqtt://broker.lan", false, "broker.lan", 1883, "mqtt://broker.lan:1883"},
        {"mqtts://broker.lan", true, "broker.lan", 8883, "mqtts://broker.lan:8883"},
        {"mqtt://10.0.0.5:1884/", false, "10.0.0.5", 1884, "mqtt://10.0.0.5:1884"},
        {"mqtts://[fd00::1]:9000", true, "fd00::1", 9000, "mqtts://[fd00::1]:9000"},
        {"mqtt://[::1]", false, "::1", 1883, "mqtt://[::1]:1883"},
        {"mqtt://h:65535", false, "h", 65535, "mqtt://h:65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const events::MqttBroker b = events::ParseMqttUrl(c.text);
        EXPECT_EQ(b.tls, c.tls);
        EXPECT_EQ(b.host, c.host);
        EXPECT_EQ(b.port, c.port);
        EXPECT_EQ(b.url(), c.shown);
    }
}

TEST(MqttSettings, BadUrlsSayWhyAndNeverRepeatAPassword)
{
    struct Case {
        const char* text;
        const char* said;  // a part of the error
    };
    const Case cases[] = {
        {"tcp://broker:1883", "is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
        {"broker:1883", "is not mqtt://"},
        {"mqtt://", "is not mqtt://"},
        {"mqtt://:1883", "is not mqtt://"},
        {"mqtt://broker:", "is not mqtt://"},
        {"mqtt://broker:0", "a port is 1-65535"},
        {"mqtt://broker:65536", "a port is 1-65535"},
        {"mqtt://broker:99999999999999999999", "is not mqtt://"},
        {"mqtt://broker:18x3", "is not mqtt://"},
        {"mqtt://broker/topic", "is not mqtt://"},
        {"mqtt://fd00::1:1883", "IPv6 address out of brackets"},
        {"mqtt://[fd00::1", "is not mqtt://"},
        {"mqtt://[]:1883", "is not mqtt://"},
        {"mqtt://[::1]x", "is not mqtt://"},
        {"mqtt://user:hunter2@broker", "--mqtt-credentials FILE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            events::ParseMqttUrl(c.text);
            ADD_FAILURE() << "taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
        }
    }
}

TEST(MqttSettings, CredentialsFile)
{
    ScopedTempCwd dir;
    struct Case {
        const char* content;
        mode_t mode;
        const char* user;      // null: refused
        const char* password;  // or a part of the refusal
    };
    const Case cases[] = {
        {"hass:s3cret\n", 0600, "hass", "s3cret"},
        {"hass:s3cret", 0640, "hass", "s3cret"},
        {"hass:pass:with:colons\r\n\n", 0600, "hass", "pass:with:colons"},
        {"hass:s3cret\n", 0644, nullptr, "readable by others: chmod o-rw"},
        {"", 0600, nullptr, "must hold one line user:password (it has 0)"},
        {"hass:pw-one\nother:pw-two\n", 0600, nullptr, "(it has 2)"},
        {"hass-s3cret\n", 0600, nullptr, "a user before the first colon"},
        {":s3cret\n", 0600, nullptr, "a user before the first colon"},
        {"hass:\n", 0600, nullptr, "a password after it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        mqtt_test::WriteText("credentials", c.content, c.mode);
        try {
            const events::MqttCredentials got = events::ReadMqttCredentials("credentials");
            ASSERT_NE(c.user, nullptr) << "taken";
            EXPECT_EQ(got.user, c.user);
            EXPECT_EQ(got.password, c.password);
        } catch (const std::runtime_error& e) {
            ASSERT_EQ(c.user, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.password), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("credentials"), std::string::npos) << e.what();
            for (const char* secret : {"s3cret", "pw-one", "pw-two"})
                EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
        }
        std::filesystem::remove("credentials");
    }
    try {
        events::ReadMqttCredentials("missing");
        ADD_FAILURE() << "a missing file taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("missing: No such file"), std::string::npos) << e.what();
    }
    // A link at the file's name is never followed (a file swapped in from elsewhere).
    mqtt_test::WriteText("elsewhere", "hass:s3cret\n", 0600);
    std::filesystem::create_symlink("elsewhere", "credentials");
    try {
        events::ReadMqttCredentials("credentials");
        ADD_FAILURE() << "a link followed";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
    }
}

TEST(MqttSettings, TopicPrefixes)
{
    for (const char* good : {"framegrab/FG-320", "home/garage/cam", "x"}) EXPECT_NO_THROW(events::CheckTopicPrefix(good)) << good;
    const std::pair<const char*, const char*> bad[] = {
        {"", "is empty"},          {"home/+/cam", "wildcard"}, {"home/#", "wildcard"}, {"$SYS/cam", "system topic"},
        {"/home", "empty level"},  {"home/", "empty level"},   {"home//cam", "empty level"},
    };
    for (const auto& [prefix, said] : bad) {
        try {
            events::CheckTopicPrefix(prefix);
            ADD_FAILURE() << prefix << " taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(said), std::string::npos) << prefix << ": " << e.what();
        }
    }
}

// A publisher on a bus of the test's own, its log kept.
class MqttPublisherTest : public ::testing::Test {
protected:
    struct Logged {
        std::mutex mutex;
        std::string text;
        void Add(const std::string& line)
        {
            std::lock_guard lock(mutex);
            text += line + "\n";
        }
        std::string Get()
        {
            std::lock_guard lock(mutex);
            return text;
        }
        bool WaitFor(const std::string& pattern, std::chrono::milliseconds timeout)
        {
            const auto until = std::chrono::steady_clock::now() + timeout;
            while (!std::regex_search(Get(), std::regex(pattern))) {
                if (std::chrono::steady_clock::now() >= until) return false;
                std::this_thread::sleep_for(10ms);
            }
            return true;
        }
    };

    events::MqttOptions Options(const std::string& url, const std::string& password = TestBroker::kPassword)
    {
        events::MqttOptions o;
        o.broker = events::ParseMqttUrl(url);
        o.credentials = events::MqttCredentials{TestBroker::kUser, password};
        o.prefix = "test/FG-320";
        o.device = {"FG-320", "frame grabber (card model)", "9.9"};
        o.keepaliveSeconds = 5;
        o.firstPause = 100ms;
        o.longestPause = 400ms;
        return o;
    }
    std::unique_ptr<events::MqttPublisher> Start(events::MqttOptions options)
    {
        return std::make_unique<events::MqttPublisher>(bus_, std::move(options), [this](const std::string& line) { log_.Add(line); });
    }

    ScopedTempCwd dir_;
    events::Bus bus_;
    Logged log_;
};

TEST_F(MqttPublisherTest, EventsOnTheirRetainedTopicsWithTheSnapshotFirstAndOfflineAtTheEnd)
{
    TestBroker broker(dir_.path().string(), false);
    const std::string jpeg("\xFF\xD8\xFF\xE0 a picture \x00\x01\xFF\xD9", 17);
    auto options = Options(broker.url());
    uint64_t askedFor = 0;
    options.snapshot = [&](uint64_t id) {
        askedFor = id;
        return std::make_shared<const std::string>(jpeg);
    };
    options.fps = [] { return 24.94; };
    bool recording = false;
    std::mutex recordingMutex;
    options.recording = [&] {
        std::lock_guard lock(recordingMutex);
        return recording;
    };
    bus_.Start(events::Kind::kOffline, "no card at 0x320");  // active before the publisher comes
    auto publisher = Start(options);
    ASSERT_TRUE(log_.WaitFor("MQTT: connected to mqtt://127.0.0.1:[0-9]+ as grabber; publishing under test/FG-320/", 5s))
        << log_.Get();

    Subscriber sub(broker, {"test/#"});
    for (const auto& [topic, payload] : std::vector<std::pair<std::string, std::string>>{
             {"test/FG-320/availability", "online"}, {"test/FG-320/motion", "OFF"}, {"test/FG-320/online", "OFF"},
             {"test/FG-320/fps", "24.9"}, {"test/FG-320/recording", "OFF"}}) {
        const auto seen = sub.WaitFor(topic, payload, 5s);
        ASSERT_TRUE(seen) << topic << " " << payload;
        EXPECT_TRUE(seen->retained) << topic;
    }
    bus_.End(events::Kind::kOffline);
    ASSERT_TRUE(sub.WaitFor("test/FG-320/online", "ON", 2s));

    const uint64_t id = bus_.Start(events::Kind::kMotion);
    const auto started = std::chrono::steady_clock::now();
    const auto on = sub.WaitFor("test/FG-320/motion", "ON", 2s);
    ASSERT_TRUE(on);
    EXPECT_LT(on->at - started, 1s);
    EXPECT_EQ(askedFor, id);
    const auto picture = sub.WaitFor("test/FG-320/snapshot", std::nullopt, 1s);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->payload, jpeg);
    EXPECT_LE(picture->at, on->at) << "the snapshot comes before the state that points to it";
    bus_.End(events::Kind::kMotion);
    ASSERT_TRUE(sub.WaitFor("test/FG-320/motion", "OFF", 2s).has_value());
    {
        std::lock_guard lock(recordingMutex);
        recording = true;
    }
    EXPECT_TRUE(sub.WaitFor("test/FG-320/recording", "ON", 3s).has_value());
    // Kinds this outlet does not tell publish nothing.
    bus_.Start(events::Kind::kSignInSlowdown);

    publisher.reset();
    EXPECT_TRUE(sub.WaitFor("test/FG-320/availability", "offline", 2s).has_value());
    // Retained: a client coming later is told.
    Subscriber later(broker, {"test/FG-320/availability", "test/FG-320/motion"});
    const auto offline = later.WaitFor("test/FG-320/availability", std::nullopt, 3s);
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->payload, "offline");
    EXPECT_TRUE(offline->retained);
    EXPECT_EQ(later.WaitFor("test/FG-320/motion", std::nullopt, 3s)->payload, "OFF");
    for (const mqtt_test::Seen& s : sub.seen()) EXPECT_EQ(s.topic.find("sign-in"), std::string::npos) << s.topic;
    EXPECT_EQ(log_.Get().find(TestBroker::kPassword), std::string::npos) << log_.Get();
}

TEST_F(MqttPublisherTest, ABrokerDownAtTheStartOrRestartedGetsTheStateAsItIsNowSaidOncePerChange)
{
    TestBroker broker(dir_.path().string(), false);
    broker.Stop();
    auto publisher = Start(Options(broker.url()));
    ASSERT_TRUE(log_.WaitFor("MQTT: cannot connect to mqtt://127.0.0.1:[0-9]+: Connection refused; trying again", 3s))
        << log_.Get();
    // While it is away, only the newest state of each topic waits.
    for (int i = 0; i < 50; ++i) {
        bus_.Start(events::Kind::kMotion);
        bus_.End(events::Kind::kMotion);
    }
    bus_.Start(events::Kind::kMotion);
    std::this_thread::sleep_for(1s);  // several tries, the pause at its cap
    EXPECT_EQ(Count(log_.Get(), "MQTT:"), 1u) << log_.Get();
    EXPECT_FALSE(publisher->connected());

    broker.Start();
    ASSERT_TRUE(log_.WaitFor("MQTT: connected", 3s)) << log_.Get();
    {
        Subscriber sub(broker, {"test/FG-320/motion", "test/FG-320/availability"});
        const auto motion = sub.WaitFor("test/FG-320/motion", std::nullopt, 3s);
        ASSERT_TRUE(motion);
        EXPECT_EQ(motion->payload, "ON");
        EXPECT_TRUE(motion->retained);
        EXPECT_TRUE(sub.WaitFor("test/FG-320/availability", "online", 3s).has_value());
        // Its first message was the retained one: none of the 50 that came and went.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(Count([&] {
            std::string topics;
            for (const auto& s : sub.seen()) topics += s.topic + "\n";
            return topics;
        }(), "motion"), 1u);
    }

    // A broker without persistence restarts empty: everything is published again.
    broker.Stop();
    ASSERT_TRUE(log_.WaitFor("MQTT: lost mqtt://127.0.0.1:[0-9]+: ", 3s)) << log_.Get();
    bus_.End(events::Kind::kMotion);
    broker.Start();
    ASSERT_TRUE(log_.WaitFor("MQTT: connected[^\n]*\n[^]*MQTT: connected", 5s)) << log_.Get();
    Subscriber sub(broker, {"test/FG-320/motion", "homeassistant/binary_sensor/framegrab_fg-320/motion/config"});
    EXPECT_TRUE(sub.WaitFor("test/FG-320/motion", "OFF", 3s).has_value());
    EXPECT_TRUE(sub.WaitFor("homeassistant/binary_sensor/framegrab_fg-320/motion/config", std::nullopt, 3s).has_value());
    EXPECT_EQ(Count(log_.Get(), "MQTT: connected"), 2u) << log_.Get();
}

// Whoever acts on motion's ON finds its picture there: the snapshot goes first whatever
// waited before it, an OFF not yet sent or the whole state at a reconnection.
TEST_F(MqttPublisherTest, TheSnapshotGoesBeforeMotionsOnWhenAnOffWaitsAndAtAReconnection)
{
    TestBroker broker(dir_.path().string(), false);
    auto options = Options(broker.url());
    options.firstPause = options.longestPause = 500ms;  // the time the test has to start motion
    options.snapshot = [](uint64_t) { return std::make_shared<const std::string>("\xFF\xD8 picture \xFF\xD9"); };
    auto publisher = Start(options);
    ASSERT_TRUE(log_.WaitFor("MQTT: connected", 5s)) << log_.Get();
    Subscriber sub(broker, {"test/FG-320/#"});
    ASSERT_TRUE(sub.WaitFor("test/FG-320/availability", "online", 3s));

    bus_.Start(events::Kind::kMotion);
    const auto first = sub.WaitFor("test/FG-320/motion", "ON", 3s);
    ASSERT_TRUE(first);
    // An end and a new start at once: the OFF still waits when the new snapshot comes.
    bus_.End(events::Kind::kMotion);
    bus_.Start(events::Kind::kMotion);
    const auto second = sub.WaitFor("test/FG-320/motion", "ON", 3s, first->at);
    ASSERT_TRUE(second);

    // Another client with the publisher's id: the broker drops the publisher's connection,
    // and the subscriber stays to see what the reconnection sends, in order.
    std::vector<std::string> takeover{"mosquitto_pub", "-i", "framegrab-FG-320-" + std::to_string(getpid()), "-t",
                                      "test/elsewhere", "-m", "x"};
    for (const std::string& option : broker.ClientOptions()) takeover.push_back(option);
    const ProgramResult took = RunProgram(takeover);
    ASSERT_EQ(took.status, 0) << took.err;
    ASSERT_TRUE(log_.WaitFor("MQTT: lost mqtt://127.0.0.1:[0-9]+: ", 3s)) << log_.Get();
    bus_.End(events::Kind::kMotion);  // both wait for the reconnection
    bus_.Start(events::Kind::kMotion);
    ASSERT_TRUE(log_.WaitFor("MQTT: connected[^]*MQTT: connected", 3s)) << log_.Get();
    ASSERT_TRUE(sub.WaitFor("test/FG-320/motion", "ON", 3s, second->at));
    ASSERT_TRUE(sub.WaitFor("test/FG-320/availability", "online", 3s, second->at));

    std::vector<std::string> order;  // the snapshot and motion's states, as they came
    for (const mqtt_test::Seen& s : sub.seen()) {
        if (s.topic == "test/FG-320/snapshot") order.push_back("snapshot");
        if (s.topic == "test/FG-320/motion") order.push_back(s.payload);
    }
    std::string shown;
    for (const std::string& o : order) shown += o + " ";
    // Each ON right after a snapshot, each snapshot right before an ON: three of each.
    size_t ons = 0, snapshots = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i] == "ON") {
            ++ons;
            EXPECT_TRUE(i > 0 && order[i - 1] == "snapshot") << "motion ON " << ons << " without its picture before it: " << shown;
        } else if (order[i] == "snapshot") {
            ++snapshots;
            EXPECT_TRUE(i + 1 < order.size() && order[i + 1] == "ON") << "snapshot " << snapshots << " not before ON: " << shown;
        }
    }
    EXPECT_EQ(ons, 3u) << shown;
    EXPECT_EQ(snapshots, 3u) << shown;
}

TEST_F(MqttPublisherTest, AWrongPasswordIsSaidOnceWithTheUserAndWithoutThePassword)
{
    TestBroker broker(dir_.path().string(), false);
    const std::string wrong = "Wrong-Pass-7781";
    auto publisher = Start(Options(broker.url(), wrong));
    ASSERT_TRUE(log_.WaitFor("MQTT: cannot connect to mqtt://127.0.0.1:[0-9]+: the broker refused the sign-in \\(Connection "
                             "Refused: not authori[sz]ed\\) as the user 'grabber' of --mqtt-credentials; trying again",
                             3s))
        << log_.Get();
    std::this_thread::sleep_for(1s);  // more tries
    EXPECT_GE(Count(broker.log(), "not authorised"), 3u) << broker.log();
    EXPECT_EQ(Count(log_.Get(), "MQTT:"), 1u) << log_.Get();
    EXPECT_EQ(log_.Get().find(wrong), std::string::npos);
    EXPECT_FALSE(publisher->connected());
}

TEST_F(MqttPublisherTest, OverTlsWithTheBrokersCaAndRefusedWithAnotherOrTheSystemsCas)
{
    TestBroker broker(dir_.path().string(), true);
    {
        auto options = Options(broker.tlsUrl());
        options.caFile = broker.caFile();
        auto publisher = Start(options);
        ASSERT_TRUE(log_.WaitFor("MQTT: connected to mqtts://localhost:[0-9]+ as grabber", 5s)) << log_.Get();
        Subscriber sub(broker, {"test/FG-320/availability"}, true);
        EXPECT_TRUE(sub.WaitFor("test/FG-320/availability", "online", 3s).has_value());
    }
    auto options = Options(broker.tlsUrl());
    options.caFile = broker.otherCaFile();
    auto publisher = Start(options);
    EXPECT_TRUE(log_.WaitFor("MQTT: cannot connect to mqtts://localhost:[0-9]+: TLS failed \\(is the broker's certificate "
                             "signed by [^ ]*other-ca.pem and made out to localhost\\?\\)",
                             3s))
        << log_.Get();
    // Without a CA file, the system's CAs, which know nothing of the test's.
    options.caFile.clear();
    publisher = Start(options);
    EXPECT_TRUE(log_.WaitFor("TLS failed \\(is the broker's certificate signed by a CA the system trusts", 3s)) << log_.Get();
    EXPECT_FALSE(publisher->connected());
    // A CA file that cannot be read is said at once.
    options.caFile = "missing-ca.pem";
    try {
        Start(options);
        ADD_FAILURE() << "a missing CA file taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot read the CA file missing-ca.pem (No such file or directory)"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
