#pragma once
// The card as a PipeWire camera: a stream node (Video/Source, role Camera) that drives
// the graph with the card's frames. Frames are captured only while a consumer streams;
// each goes out converted once, into a PipeWire buffer (memfd), with its presentation
// time (the end of its read-out) and its number. While the card fails, the node stays
// and its buffers carry a picture saying why.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "capture/card.h"
#include "capture/engine.h"
#include "decoder/vocabulary.h"

namespace camera {

struct CameraOptions {
    std::string name = "framegrab";  // node.name
    uint16_t basePort = 0x320;
    bool cardPresent = true;         // the present test at start-up
    // Brightness, contrast and saturation as the decoder holds them at start (its
    // start-up values when unknown).
    int controls[3] = {kPictureControls[0].startValue, kPictureControls[1].startValue, kPictureControls[2].startValue};
};

// "Frame grabber at 0x320": the node's description, what camera lists show.
std::string NodeDescription(uint16_t basePort);

class PipeWireCamera {
public:
    using Log = std::function<void(const std::string&)>;

    // Connects to the user's PipeWire and publishes the node. Throws std::runtime_error
    // naming the step when PipeWire cannot be reached.
    PipeWireCamera(capture::Card& card, capture::Engine& engine, CameraOptions options, Log log);
    ~PipeWireCamera();
    PipeWireCamera(const PipeWireCamera&) = delete;
    PipeWireCamera& operator=(const PipeWireCamera&) = delete;

    // Serves until stop() says so (asked ten times a second). False when PipeWire went
    // away or refused the stream (said in the log).
    bool Run(std::function<bool()> stop);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace camera
