#pragma once
// WebRTC sessions that play the shared H.264 to browsers and players, set up with WHEP
// (one HTTP POST carrying the client's SDP offer, answered with the server's SDP; no
// trickle: the answer holds every candidate). Each session is one GStreamer pipeline,
// appsrc ! rtph264pay ! webrtcbin, fed with the shared encoder's access units as they
// come (no second encode); webrtcbin does ICE (libnice), DTLS-SRTP and RTCP.
//
// Candidates: host candidates on the addresses given (the ones the HTTP server listens
// on), every interface only when none is given (a wildcard listen address); a
// server-reflexive one as well when a STUN server is given.
//
// A session subscribes to the encoder as soon as it is answered (the encoder starts
// while the peer connects), and passes the pictures on from the key frame it asks for
// once its peer is connected (ICE and DTLS done) and it may play (it counts as a viewer
// from then on, not before); a picture loss or a full-picture request from the peer
// (RTCP PLI, FIR) asks for another, at most one every few seconds per peer. A session
// whose peer stops answering (ICE or DTLS failed, or no RTCP from it for a few seconds:
// the peer sends reports every second or so while it plays) is closed by the sessions'
// own thread, and so is one that does not connect within a few seconds of its answer.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "h264/shared_encoder.h"

namespace webrtc {

// An offer this server cannot answer: no SDP, no video, no H.264 it can send.
class OfferError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WhepOptions {
    std::vector<std::string> addresses;  // host candidates on these (in digits); empty: every interface
    std::string stunServer;              // stun://HOST:PORT; empty: none
    // Sessions at most, connecting and playing (each is a pipeline: threads, sockets),
    // admitted as net::Admission admits connections: one host at most `maxPerAddress`
    // of them (0: half), an IPv6 /64 four hosts' shares, the last eighth kept for
    // addresses that hold none.
    unsigned maxSessions = 256;
    unsigned maxPerAddress = 0;
    // Whether a session whose peer has just connected may play, given how many play
    // already (the callers count them with their other viewers); one refused is
    // closed. None: every one may. Called on the sessions' thread, with no lock of
    // this layer held.
    std::function<bool(size_t playing)> mayPlay;
    // From the answer to ICE and DTLS done: a session whose peer never connects holds
    // its pipeline this long at most.
    std::chrono::milliseconds connectWithin{5000};
    // No RTCP from a connected peer for this long. Browsers report every second; a
    // player that keeps RTP's own minimum (5 s, drawn from 2.5 to 7.5 s) may go 7.5 s
    // without one.
    std::chrono::milliseconds silentFor{15000};
    // A peer's requests for a key frame (RTCP PLI, FIR) reach the one encoder at most
    // this often; those between are dropped (the one at connection is never held back).
    std::chrono::milliseconds keyFrameEvery{2000};
};

// File descriptors a session holds at most (its pipeline's sockets, libnice's and
// GStreamer's wake-up pipes; 7 measured with candidates on one or two addresses), for the
// caller's open-files limit.
constexpr unsigned kDescriptorsPerSession = 16;

class WhepSessions {
public:
    using Log = std::function<void(const std::string&)>;
    using Subscription = h264::SharedEncoder::Subscription;
    // The encoder's Subscribe (tests give one of their own).
    using Subscribe = std::function<std::unique_ptr<Subscription>(std::string who, h264::SharedEncoder::Sink sink)>;

    // Throws std::runtime_error naming what is missing (webrtcbin, libnice's elements).
    WhepSessions(Subscribe subscribe, WhepOptions options, Log log);
    ~WhepSessions();  // Stop()
    WhepSessions(const WhepSessions&) = delete;
    WhepSessions& operator=(const WhepSessions&) = delete;

    struct Answer {
        std::string sdp;  // the answer, every candidate in it
        std::string id;   // the session's name in its URL: 32 hex digits, unguessable
    };
    // Beyond the sessions' bounds (net::Admission's reason in the text).
    class TooMany : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    // Answers an offer; any thread, several at once (the callers' workers: it blocks
    // until ICE gathering is complete, host candidates within a fifth of a second, a
    // STUN server's within a few seconds). `peer` is the client's address in digits,
    // for the log and the shares. Throws OfferError for an offer it cannot answer
    // (what is wrong in the text), TooMany beyond the bounds, std::runtime_error
    // otherwise (stopping, GStreamer failed).
    Answer Open(const std::string& offer, const std::string& peer);
    // Ends a session; false when there is none of that id. Any thread; it waits for the
    // pipeline to stop (a few milliseconds).
    bool Close(const std::string& id);
    // Sessions whose peer is connected and may play (the viewers among them), and those
    // still waiting for theirs. Any thread.
    size_t count() const;
    size_t connecting() const;
    // Every session ends, none is opened again; the thread ends. Any thread but the
    // sessions' own.
    void Stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The payload type of the offer's first video section for H.264 that the shared
// encoder's stream fits (packetization mode 1, constrained baseline or baseline; the
// level is not limiting at this size); -1 when it offers none. Throws OfferError when
// the text is no SDP or has no video.
int PayloadTypeForH264(const std::string& offer);

}  // namespace webrtc
