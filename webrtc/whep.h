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
// once its peer is connected (ICE and DTLS done); a picture loss or a full-picture
// request from the peer (RTCP PLI, FIR) asks for another. A session whose peer stops answering (ICE
// or DTLS failed, or no RTCP from it for a few seconds: the peer sends reports every
// second or so while it plays) is closed by the sessions' own thread, and so is one
// that does not connect within a few seconds of its answer.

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
    // Sessions at most from one address (the peer's, as the HTTP server saw it); 0: no limit.
    unsigned maxPerAddress = 0;
    std::chrono::milliseconds connectWithin{10000};  // from the answer to ICE and DTLS done
    // No RTCP from a connected peer for this long. Browsers report every second; a
    // player that keeps RTP's own minimum (5 s, drawn from 2.5 to 7.5 s) may go 7.5 s
    // without one.
    std::chrono::milliseconds silentFor{15000};
};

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
    // Answers an offer (blocks until ICE gathering is complete: host candidates at once,
    // a STUN server's within a few seconds). `peer` is the client's address, for the
    // log and the limit per address. Throws OfferError for an offer it cannot answer,
    // TooMany when the peer's address holds its share, std::runtime_error otherwise
    // (stopping, GStreamer failed).
    class TooMany : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    Answer Open(const std::string& offer, const std::string& peer);
    // Ends a session; false when there is none of that id.
    bool Close(const std::string& id);
    size_t count() const;
    // Every session ends, none is opened again; the thread ends.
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
