#pragma once
// The pictures on the card model's inputs, and what the decoder's picture registers do
// to them. Each composite input shows its own picture so an operator can tell them
// apart; the S-video input has one more. Pictures are kept as YCbCr planes, so that
// brightness, contrast and saturation act the way a decoder applies them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

constexpr int kVideoWidth = 720;
constexpr int kVideoHeight = 570;
constexpr int kVideoPixels = kVideoWidth * kVideoHeight;

enum class VideoInput {
    Bars,      // composite 1: colour bars over a grey staircase (or the user's picture)
    Moving,    // composite 2: scrolling stripes and a bouncing ball
    Grid,      // composite 3: cross-hatch and grey ramp
    NoSignal,  // composite 4: nothing connected, only noise
    SVideo,    // the S-video input: a colour wheel
};

// The input that the decoder's input register (0x02) selects.
VideoInput SelectedInput(uint8_t inputRegister);
bool HasSignal(VideoInput input);

struct PictureControls {
    uint8_t brightness = 0x80;  // register 0x0A, 128 = natural
    uint8_t contrast = 0x47;    // register 0x0B, 71 = natural
    uint8_t saturation = 0x40;  // register 0x0C, 64 = natural
};

class VideoSource {
public:
    VideoSource() = default;

    // Replaces the first input's picture: rgb holds 720 x 570 pixels, 3 bytes each,
    // top row first.
    void SetCustomPicture(const std::vector<uint8_t>& rgb);

    // While the file at path exists, every input with a signal shows a bright object
    // (a quarter of the picture wide, half its height) walking to and fro across it,
    // so that motion detection can be tried on demand; once the file is gone the
    // picture is still again. Checked at each frame. An empty path: never. The file's
    // folder is watched from here on (inotify), so a program that gives up root after
    // this call still sees the file come and go in a folder only root may enter.
    void SetMotionTrigger(std::string path);

    // The walking object's place and size in the frame just rendered (width 0 when
    // none was shown).
    struct Box {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Box walker() const { return walker_; }

    // Renders one frame of the input in RGB 5-6-5, top row first, 720 pixels a row.
    // Every call advances the moving picture by one frame.
    void Render(VideoInput input, const PictureControls& controls, uint16_t* pixels);

private:
    struct Planes {
        std::vector<uint8_t> y, cb, cr;  // empty until the picture is drawn
        void Allocate()
        {
            y.assign(kVideoPixels, 0);
            cb.assign(kVideoPixels, 0);
            cr.assign(kVideoPixels, 0);
        }
    };

    // The planes, drawn by draw on first use.
    const Planes& Built(Planes& planes, void (VideoSource::*draw)());
    void DrawBars();
    void DrawStripes();
    void DrawGrid();
    void DrawWheel();

    void RenderPlanes(const Planes& planes, const PictureControls& controls, uint16_t* pixels,
                      int scroll) const;
    void RenderNoise(const PictureControls& controls, uint16_t* pixels);
    void DrawBall(const PictureControls& controls, uint16_t* pixels) const;
    void DrawWalker(const PictureControls& controls, uint16_t* pixels);

    Planes bars_, stripes_, grid_, wheel_;
    uint32_t frame_ = 0;
    uint32_t noiseState_ = 0x12345678;
    std::string motionTrigger_;
    // Whether the trigger file is there now: from the folder's watch when there is one
    // (shared by copies, closed with the last), else from a look at each frame.
    struct MotionWatch;
    std::shared_ptr<MotionWatch> motionWatch_;
    bool MotionTriggered();
    uint32_t walkerStep_ = 0;  // frames the walker has been shown
    Box walker_;
};

}  // namespace sim
