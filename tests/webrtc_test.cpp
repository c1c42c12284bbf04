// WebRTC sessions set up with WHEP: which H.264 of an offer is chosen and what is wrong
// with one that cannot be read, and a session with a GStreamer webrtcbin player on
// loopback fed from an H.264 source of the test's own (x264 on GStreamer's test picture,
// in the encoder's form: Annex B access units, SPS and PPS at each key frame): the
// player decodes the pictures, a session ends on DELETE and when its player goes away
// without a word, plays only when there is room for a viewer, asks for key frames at a
// bounded pace however often its player asks, and the stop ends every session.
//
// The program runs on a network of its own (a namespace with loopback and a veth pair,
// made before any thread starts): nothing a session gathers or sends leaves it.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <gst/video/video-event.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "support/network_namespace.h"
#include "support/no_port_right.h"
#include "support/temp_dir.h"
#include "support/webrtc_client.h"
#include "webrtc/whep.h"

namespace {

using namespace std::chrono_literals;

// An offer with one video section and the payload types given ("PT codec/90000" and
// the fmtp after the payload type).
std::string OfferWith(const std::vector<std::pair<std::string, std::string>>& formats, const std::string& media = "video")
{
    std::string pts;
    // The payload type is the text before the first space, so "100 H264/90000" adds " 100" to the
    // list.
    for (const auto& f : formats) pts += " " + f.first.substr(0, f.first.find(' '));
    // For the first case below the media line ends in "SAVPF 100 102 106": the formats keep the
    // order given, which in SDP is the offerer's order of preference.
    std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=" + media + " 9 UDP/TLS/RTP/SAVPF" + pts +
                      "\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\n";
    for (const auto& [rtpmap, fmtp] : formats) {
        const std::string pt = rtpmap.substr(0, rtpmap.find(' '));
        sdp += "a=rtpmap:" + rtpmap + "\r\n";
        // A format with an empty fmtp gets no a=fmtp line at all, as the VP8 entries below.
        if (!fmtp.empty()) sdp += "a=fmtp:" + pt + " " + fmtp + "\r\n";
    }
    return sdp;
}

TEST(WhepOffer, TheH264ThatTheEncodersStreamFitsIsChosen)
{
    // In profile-level-id the first two hex digits are the profile: 42 baseline, 4d main, 64 high.
    // The codec name is matched in either case, as "h264" in the second offer shows.
    struct Case {
        const char* what;
        std::string offer;
        // -1 when the offer can be read but none of its formats fits.
        int pt;
    } cases[] = {
        {"constrained baseline before main and high, whatever the order",
         OfferWith({{"100 H264/90000", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f"},
                    {"102 H264/90000", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f"},
                    {"106 H264/90000", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"}}),
         106},
        {"mode 0 (one NAL unit a packet) is passed over",
         OfferWith({{"98 H264/90000", "packetization-mode=0;profile-level-id=42e01f"},
                    {"99 h264/90000", "profile-level-id=42001f;packetization-mode=1"}}),
         99},
        {"main when nothing else is offered (a constrained baseline stream is valid main)",
         OfferWith({{"96 VP8/90000", ""}, {"97 H264/90000", "packetization-mode=1;profile-level-id=4d0032"}}), 97},
        {"no H.264 at all", OfferWith({{"96 VP8/90000", ""}, {"98 VP9/90000", "profile-id=0"}}), -1},
        {"H.264 without packetization mode 1", OfferWith({{"96 H264/90000", "profile-level-id=42e01f"}}), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(webrtc::PayloadTypeForH264(c.offer), c.pt) << c.what;
    // Text that is no SDP, and SDP without a video section, throw instead of giving -1, so a
    // caller can tell a broken offer from one that merely lacks a usable format.
    for (const std::string& bad : {std::string(), std::string("hello"), std::string("v=0\r\ns=-\r\n"),
                                   OfferWith({{"111 opus/48000/2", ""}}, "audio")})
        EXPECT_THROW(webrtc::PayloadTypeForH264(bad), webrtc::OfferError) << bad;
}

// Text an offer's H.264 cannot be read from is refused, the message naming what and
// where, never a number taken from part of it.
TEST(WhepOffer, WhatCannotBeReadIsRefusedSayingWhat)
{
    struct Case {
        const char* what;
        std::string offer;
        const char* named;  // in the message
    } cases[] = {
        {"a profile that is not hex", OfferWith({{"96 H264/90000", "packetization-mode=1;profile-level-id=42zz1f"}}), "\"42zz1f\""},
        {"a profile too short", OfferWith({{"96 H264/90000", "packetization-mode=1;profile-level-id=42zz"}}), "\"42zz\""},
        {"a profile too long", OfferWith({{"96 H264/90000", "packetization-mode=1;profile-level-id=42e01f00"}}), "six hex digits"},
        {"a signed profile", OfferWith({{"96 H264/90000", "packetization-mode=1;profile-level-id=-42e01"}}), "\"-42e01\""},
        {"a payload type that is no number", OfferWith({{"abc H264/90000", "packetization-mode=1;profile-level-id=42e01f"}}),
         "payload type \"abc\""},
        {"a payload type with more after it", OfferWith({{"96x H264/90000", "packetization-mode=1"}}), "\"96x\""},
        {"a payload type beyond 127", OfferWith({{"300 H264/90000", "packetization-mode=1"}}), "\"300\""},
        {"a mode that is no number", OfferWith({{"96 H264/90000", "packetization-mode=one;profile-level-id=42e01f"}}), "\"one\""},
        {"a mode beyond 2", OfferWith({{"96 H264/90000", "packetization-mode=7;profile-level-id=42e01f"}}), "\"7\""},
    };
    for (const Case& c : cases) {
        try {
            const int pt = webrtc::PayloadTypeForH264(c.offer);
            ADD_FAILURE() << c.what << ": read as payload type " << pt;
        } catch (const webrtc::OfferError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

// H.264 in the shared encoder's form, from x264 on a moving test picture (a key frame a
// second); each subscriber from its first key frame on.
class TestEncoder {
public:
    TestEncoder()
    {
        gst_init(nullptr, nullptr);
        // The live source paces the pictures at 25 a second, and key-int-max=25 puts at most a
        // second between key frames. With config-interval=-1 the parser repeats SPS and PPS before
        // each of them, so a subscriber can start at any key frame. alignment=au makes each sample
        // one whole access unit, and without emit-signals the appsink would never raise
        // new-sample.
        pipeline_ = gst_parse_launch(
            "videotestsrc is-live=true pattern=ball ! video/x-raw,width=720,height=570,framerate=25/1 "
            "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=1500 "
            "! video/x-h264,profile=constrained-baseline ! h264parse config-interval=-1 "
            "! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false emit-signals=true",
            nullptr);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
        // The unary plus turns the lambda into the plain function pointer that a C callback needs,
        // which is why the encoder travels as the data argument. It is connected before the
        // pipeline plays, so the first key frame is not missed. OnSample then runs on GStreamer's
        // streaming thread.
        g_signal_connect(sink, "new-sample", G_CALLBACK(+[](GstAppSink* s, gpointer data) -> GstFlowReturn {
                             static_cast<TestEncoder*>(data)->OnSample(s);
                             return GST_FLOW_OK;
                         }), this);
        // gst_bin_get_by_name gave a reference of its own; the pipeline keeps the sink alive after
        // this one is dropped.
        gst_object_unref(sink);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~TestEncoder()
    {
        // Going to NULL stops the streaming thread, so OnSample can no longer run when the mutex
        // and the set are destroyed after this body.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }

    // A subscription owned by whoever subscribed; the encoder keeps only a raw pointer to it in
    // subs_. It must therefore be destroyed before the encoder, whose mutex and set its destructor
    // uses.
    struct Sub : h264::SharedEncoder::Subscription {
        TestEncoder* encoder;
        h264::SharedEncoder::Sink sink;
        // Set at the first key frame passed on; used only in OnSample, under the encoder's mutex.
        bool started = false;
        Sub(TestEncoder* e, h264::SharedEncoder::Sink s) : encoder(e), sink(std::move(s)) {}
        ~Sub() override
        {
            // OnSample holds this mutex while it calls the sinks, so the destructor waits for a
            // call in progress and no call follows it. For the same reason a sink must not drop
            // its own subscription: the mutex is not recursive.
            std::lock_guard lock(encoder->mutex_);
            encoder->subs_.erase(this);
        }
        // The request is only counted; the stream has its regular key frames anyway.
        void RequestKeyFrame() override { ++encoder->keyRequests; }
    };
    std::unique_ptr<h264::SharedEncoder::Subscription> Subscribe(std::string, h264::SharedEncoder::Sink sink)
    {
        // Created before the lock is taken: should the insertion throw, the lock is released first
        // and the destructor of Sub can take the mutex again.
        auto sub = std::make_unique<Sub>(this, std::move(sink));
        std::lock_guard lock(mutex_);
        subs_.insert(sub.get());
        ++subscriptions;
        return sub;
    }
    size_t subscribers()
    {
        std::lock_guard lock(mutex_);
        return subs_.size();
    }
    std::atomic<int> keyRequests{0}, subscriptions{0};

private:
    void OnSample(GstAppSink* appsink)
    {
        GstSample* sample = gst_app_sink_pull_sample(appsink);
        // Null at the end of the stream or once the appsink is stopped.
        if (!sample) return;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        h264::AccessUnit unit;
        // GStreamer flags the units that depend on others, so a key frame is one without the flag.
        unit.key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        unit.readOutEnded = std::chrono::steady_clock::now();
        // Counted from 1. Only OnSample touches the counter, so it needs no lock; a unit that
        // cannot be mapped still uses up its number.
        unit.number = ++number_;
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            // The mapped memory is valid only until the unmap, so the bytes are copied once, and
            // the subscribers share that copy.
            unit.bytes = std::make_shared<std::vector<uint8_t>>(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
        if (!unit.bytes) return;
        std::lock_guard lock(mutex_);
        for (Sub* sub : subs_) {
            // A decoder cannot begin at a delta unit. With key frames at units 1 and 26, a
            // subscriber that joins after unit 9 gets 26 first and every unit from then on.
            if (!sub->started && !unit.key) continue;
            sub->started = true;
            // Called with the mutex held: a slow sink holds up the other subscribers as well as
            // Subscribe and subscribers().
            sub->sink(unit);
        }
    }
    GstElement* pipeline_ = nullptr;
    std::mutex mutex_;
    std::set<Sub*> subs_;
    uint64_t number_ = 0;
};

// The encoder and the log belong to the fixture, while each test keeps its WhepSessions as a
// local. The sessions thus go first, and the callbacks below, which capture this, never outlive
// what they use.
class WhepSessionTest : public ::testing::Test {
protected:
    webrtc::WhepSessions::Subscribe Subscribe()
    {
        return [this](std::string who, h264::SharedEncoder::Sink sink) { return encoder.Subscribe(std::move(who), std::move(sink)); };
    }
    webrtc::WhepOptions Options()
    {
        webrtc::WhepOptions o;
        o.addresses = {"127.0.0.1"};
        // Above the 7.5 s a player keeping RTP's minimum report interval may go without
        // a report (GStreamer's players here).
        o.silentFor = 8000ms;
        return o;
    }
    TestEncoder encoder;
    std::vector<std::string> log;
    std::mutex logMutex;
    webrtc::WhepSessions::Log Log()
    {
        return [this](const std::string& line) {
            std::lock_guard lock(logMutex);
            log.push_back(line);
        };
    }
};

TEST_F(WhepSessionTest, APlayerDecodesTheStreamUntilItsSessionIsDeleted)
{
    webrtc::WhepSessions sessions(Subscribe(), Options(), Log());
    webrtc_client::Player player;
    const webrtc::WhepSessions::Answer answer = sessions.Open(player.Offer(), "127.0.0.1");
    EXPECT_EQ(answer.id.size(), 32u);
    EXPECT_NE(answer.sdp.find("a=candidate:"), std::string::npos) << answer.sdp;
    EXPECT_NE(answer.sdp.find("127.0.0.1"), std::string::npos) << "a host candidate on the address given";
    EXPECT_NE(answer.sdp.find("a=fingerprint:sha-256"), std::string::npos) << "DTLS-SRTP";
    EXPECT_NE(answer.sdp.find("a=sendonly"), std::string::npos) << answer.sdp;
    ASSERT_TRUE(player.Answer(answer.sdp)) << answer.sdp;
    ASSERT_TRUE(player.WaitForPictures(25, 10s)) << "decoded: " << player.pictures();
    EXPECT_EQ(player.size(), std::make_pair(720, 570));
    EXPECT_EQ(encoder.subscriptions, 1);
    EXPECT_GE(encoder.keyRequests, 1) << "a key frame once the player connected";
    EXPECT_EQ(sessions.count(), 1u);

    // An id of the right length that names no session is refused and leaves the real one for the
    // next line to close.
    EXPECT_FALSE(sessions.Close(std::string(32, '0')));
    EXPECT_TRUE(sessions.Close(answer.id));
    EXPECT_EQ(sessions.count(), 0u);
    // Read without any wait: Close must have dropped the subscription by the time it returns.
    EXPECT_EQ(encoder.subscribers(), 0u) << "the encoder is let go with the session";
    EXPECT_FALSE(sessions.Close(answer.id));
    const uint64_t seen = player.pictures();
    std::this_thread::sleep_for(1s);
    // Two pictures of slack cover those already on their way; a session still sending would add
    // about 25 in this second.
    EXPECT_LE(player.pictures(), seen + 2) << "pictures after the session ended";
}

TEST_F(WhepSessionTest, APlayingSessionLastsAndOneWhosePlayerVanishesIsClosedWithinSeconds)
{
    webrtc::WhepSessions sessions(Subscribe(), Options(), Log());
    auto player = std::make_unique<webrtc_client::Player>();
    const auto answer = sessions.Open(player->Offer(), "127.0.0.1");
    ASSERT_TRUE(player->Answer(answer.sdp));
    ASSERT_TRUE(player->WaitForPictures(5, 10s));
    // Longer than the silence that closes a session (8 s here): the player's reports
    // keep it open, and it still plays.
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(sessions.count(), 1u) << "a session that plays was closed";
    ASSERT_TRUE(player->WaitForPictures(5, 10s)) << "the session stopped sending";
    player->Close();
    // The wait gives up after 20 s, so a session that is never closed fails the checks below
    // instead of hanging the test.
    const auto gone = std::chrono::steady_clock::now();
    while (sessions.count() > 0 && std::chrono::steady_clock::now() - gone < 20s) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sessions.count(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - gone, 12s) << "closed within the silence (8 s) and a check";
}

TEST_F(WhepSessionTest, OffersBeyondTheShareOfOneAddressAndOffersNobodyAnswersAreHandled)
{
    webrtc::WhepOptions options = Options();
    options.maxPerAddress = 1;
    options.connectWithin = 2000ms;
    webrtc::WhepSessions sessions(Subscribe(), options, Log());
    webrtc_client::Player first, second;
    sessions.Open(first.Offer(), "127.0.0.1");  // never given the answer: it never connects
    EXPECT_THROW(sessions.Open(second.Offer(), "127.0.0.1"), webrtc::WhepSessions::TooMany);
    EXPECT_NO_THROW(sessions.Open(second.Offer(), "127.0.0.2"));
    EXPECT_EQ(sessions.count(), 0u) << "a session whose peer has not connected is no viewer";
    EXPECT_EQ(sessions.connecting(), 2u);
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(sessions.connecting(), 0u) << "sessions that never connected are closed";
    EXPECT_EQ(encoder.subscribers(), 0u) << "and let the encoder go";
    EXPECT_NO_THROW(sessions.Open(first.Offer(), "127.0.0.1")) << "and give their address's share back";
}

// The share of one host (the exact address) and of one IPv6 /64 (four hosts' shares),
// as net::Admission counts connections: a machine with many privacy addresses, or a
// LAN, cannot take every session.
TEST_F(WhepSessionTest, OneAddressAndOneIpv6NetworkHoldAShareOfTheSessions)
{
    webrtc::WhepOptions options = Options();
    options.maxSessions = 16;
    options.maxPerAddress = 1;
    webrtc::WhepSessions sessions(Subscribe(), options, Log());
    webrtc_client::Player player;
    const std::string offer = player.Offer();  // the same offer each time: none connects
    for (const char* peer : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff::3", "2001:db8:1:2::4"})
        EXPECT_NO_THROW(sessions.Open(offer, peer)) << peer;
    EXPECT_THROW(sessions.Open(offer, "2001:db8:1:2::5"), webrtc::WhepSessions::TooMany) << "a fifth host of the /64";
    EXPECT_NO_THROW(sessions.Open(offer, "2001:db8:1:3::1")) << "another /64";
    EXPECT_THROW(sessions.Open(offer, "2001:db8:1:3::1"), webrtc::WhepSessions::TooMany) << "its host holds one already";
    EXPECT_NO_THROW(sessions.Open(offer, "192.0.2.1")) << "IPv4: each address its own";
    EXPECT_EQ(sessions.connecting(), 6u);
}

// A session becomes a viewer when its peer connects, and only when the caller has room
// for one more: one refused then is closed and sends nothing.
TEST_F(WhepSessionTest, ASessionPlaysOnceItsPeerConnectsWhenThereIsRoomForAViewer)
{
    webrtc::WhepOptions options = Options();
    options.mayPlay = [](size_t playing) { return playing < 1; };
    webrtc::WhepSessions sessions(Subscribe(), options, Log());
    webrtc_client::Player first, second;
    const auto one = sessions.Open(first.Offer(), "127.0.0.1");
    const auto two = sessions.Open(second.Offer(), "127.0.0.2");
    EXPECT_EQ(sessions.count(), 0u);
    EXPECT_EQ(sessions.connecting(), 2u);
    ASSERT_TRUE(first.Answer(one.sdp));
    ASSERT_TRUE(first.WaitForPictures(5, 10s));
    EXPECT_EQ(sessions.count(), 1u);
    ASSERT_TRUE(second.Answer(two.sdp));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (sessions.connecting() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sessions.connecting(), 0u) << "the second session was not closed at its connection";
    EXPECT_EQ(sessions.count(), 1u);
    EXPECT_EQ(second.pictures(), 0u);
    EXPECT_TRUE(first.WaitForPictures(5, 5s)) << "the first plays on";
    std::lock_guard lock(logMutex);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.find("as many viewers as allowed") != std::string::npos; }));
}

// Key frames asked for by a peer reach the one encoder at most once every 2 s (the
// default), however often the peer asks; the one at the connection comes at once.
TEST_F(WhepSessionTest, APeerThatAsksForKeyFramesAllTheTimeGetsOneEveryTwoSeconds)
{
    webrtc::WhepSessions sessions(Subscribe(), Options(), Log());
    webrtc_client::KeyFrameAsker asker;
    webrtc_client::Player player;
    ASSERT_TRUE(player.Answer(sessions.Open(player.Offer(), "127.0.0.1").sdp));
    ASSERT_TRUE(player.WaitForPictures(5, 10s));
    const int atConnection = encoder.keyRequests;
    EXPECT_EQ(atConnection, 1) << "the key frame of the connection";
    std::this_thread::sleep_for(10s);
    const int asked = encoder.keyRequests - atConnection;
    EXPECT_GT(asker.sent, 400) << "the player did not ask";
    EXPECT_LE(asked, 6) << "10 s at one every 2 s";
    EXPECT_GE(asked, 3) << "the peer's requests did not reach the encoder";
    EXPECT_TRUE(player.WaitForPictures(5, 5s));
}

TEST_F(WhepSessionTest, TheStopEndsEverySession)
{
    webrtc::WhepSessions sessions(Subscribe(), Options(), Log());
    std::vector<std::unique_ptr<webrtc_client::Player>> players;
    for (int i = 0; i < 3; ++i) {
        players.push_back(std::make_unique<webrtc_client::Player>());
        ASSERT_TRUE(players.back()->Answer(sessions.Open(players.back()->Offer(), "127.0.0.1").sdp));
    }
    // Every player must be decoding before the stop, so that Stop meets connected sessions in the
    // middle of sending.
    for (auto& player : players) ASSERT_TRUE(player->WaitForPictures(5, 10s));
    sessions.Stop();
    EXPECT_EQ(sessions.count(), 0u);
    EXPECT_EQ(encoder.subscribers(), 0u);
    webrtc_client::Player late;
    // A stopped WhepSessions stays stopped: a new offer throws instead of opening a session that
    // nothing would end.
    EXPECT_THROW(sessions.Open(late.Offer(), "127.0.0.1"), std::runtime_error);
}

}  // namespace

// Every test here plays WebRTC: on a network of the program's own, made before any
// thread starts (listing the tests, for CTest, needs none).
int main(int argc, char** argv)
{
    if (std::none_of(argv + 1, argv + argc, [](const char* a) { return std::string_view(a) == "--gtest_list_tests"; }))
        netns::MakeTestNetwork();
    GiveUpPortRightForTheTests();
    UseTheRunsOwnFolders();
    ::testing::InitGoogleTest(&argc, argv);
    const ScopedTempCwd folder;  // a folder of the program's own for the files it names
    return RUN_ALL_TESTS();
}
