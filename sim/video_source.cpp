/*
 * Produces the frames the card model captures, as RGB565 pixels. Still pictures are kept as
 * full-size Y, Cb and Cr planes, drawn once on first use, and Render converts the chosen one anew
 * for each frame, so a change of the picture controls shows in the next frame. Noise, the ball and
 * the walker are computed per frame and written straight into the pixel buffer. Render also
 * advances the frame counter that drives the movement, and draws the walker last, over the
 * finished picture, while the trigger file exists.
 */
#include "sim/video_source.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

struct Ycc {
    uint8_t y, cb, cr;
};

uint8_t Clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Full-range (JFIF) conversion, the same one the JPEG writer uses the other way.
Ycc FromRgb(int r, int g, int b)
{
    return {Clamp8(static_cast<int>(std::lround(0.299 * r + 0.587 * g + 0.114 * b))),
            Clamp8(static_cast<int>(std::lround(-0.168736 * r - 0.331264 * g + 0.5 * b + 128))),
            Clamp8(static_cast<int>(std::lround(0.5 * r - 0.418688 * g - 0.081312 * b + 128)))};
}

void Put(std::vector<uint8_t>& y, std::vector<uint8_t>& cb, std::vector<uint8_t>& cr, int i,
         Ycc c)
{
    y[i] = c.y;
    cb[i] = c.cb;
    cr[i] = c.cr;
}

uint16_t Pack565(int r, int g, int b)
{
    return static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}

}  // namespace

// Only the low three bits choose, so 0x0A selects the grid; values 4 to 7 all mean S-Video.
VideoInput SelectedInput(uint8_t inputRegister)
{
    switch (inputRegister & 0x07) {
    case 0: return VideoInput::Bars;
    case 1: return VideoInput::Moving;
    case 2: return VideoInput::Grid;
    case 3: return VideoInput::NoSignal;
    default: return VideoInput::SVideo;
    }
}

bool HasSignal(VideoInput input) { return input != VideoInput::NoSignal; }

// Each picture is drawn when its input is first shown: a program that shows one input
// (the command-line tool's single snapshot) does not pay for the others.
const VideoSource::Planes& VideoSource::Built(Planes& planes, void (VideoSource::*draw)())
{
    // An empty y plane marks a picture not drawn yet. A custom picture fills the planes of the
    // bars, so DrawBars then never runs over it.
    if (planes.y.empty()) {
        planes.Allocate();
        (this->*draw)();
    }
    return planes;
}

void VideoSource::DrawBars()
{
    // Colour bars (75 %) in the upper two thirds, a grey staircase below.
    static const int kBars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                    {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
    Ycc bars[8];
    for (int i = 0; i < 8; ++i) bars[i] = FromRgb(kBars[i][0], kBars[i][1], kBars[i][2]);
    for (int row = 0; row < kVideoHeight; ++row)
        for (int x = 0; x < kVideoWidth; ++x) {
            const int i = row * kVideoWidth + x;
            if (row < kVideoHeight * 2 / 3) {
                Put(bars_.y, bars_.cb, bars_.cr, i, bars[x * 8 / kVideoWidth]);
            } else {
                // Six steps of 51: column 0 gives 0, column 120 gives 51, and the last step
                // reaches 255.
                const int grey = (x * 6 / kVideoWidth) * 255 / 5;
                Put(bars_.y, bars_.cb, bars_.cr, i, {static_cast<uint8_t>(grey), 128, 128});
            }
        }
}

void VideoSource::DrawStripes()
{
    // Diagonal colour stripes with a period of 180 pixels, scrolled sideways every frame.
    constexpr int kPeriod = 180;
    // One period is computed once and looked up for every pixel. The width of 720 is four whole
    // periods, so the scroll in RenderPlanes wraps without a visible seam.
    Ycc stripe[kPeriod];
    for (int k = 0; k < kPeriod; ++k) {
        const double phase = k * 2 * M_PI / kPeriod;
        stripe[k] = FromRgb(static_cast<int>(127 + 100 * std::sin(phase)),
                            static_cast<int>(127 + 100 * std::sin(phase + 2.1)),
                            static_cast<int>(127 + 100 * std::sin(phase + 4.2)));
    }
    for (int row = 0; row < kVideoHeight; ++row)
        for (int x = 0; x < kVideoWidth; ++x)
            Put(stripes_.y, stripes_.cb, stripes_.cr, row * kVideoWidth + x, stripe[(x + row) % kPeriod]);
}

void VideoSource::DrawGrid()
{
    // White cross-hatch on black with a horizontal grey ramp through the middle.
    for (int row = 0; row < kVideoHeight; ++row)
        for (int x = 0; x < kVideoWidth; ++x) {
            uint8_t y = 16;
            // The ramp is tested first, so no hatch lines cross it. Its 60 rows are centred on row
            // 285, and dividing by the width less one makes the last column exactly 255.
            if (row >= 255 && row < 315) y = static_cast<uint8_t>(x * 255 / (kVideoWidth - 1));
            else if (x % 48 < 2 || row % 48 < 2) y = 235;
            Put(grid_.y, grid_.cb, grid_.cr, row * kVideoWidth + x, {y, 128, 128});
        }
}

void VideoSource::DrawWheel()
{
    // A colour wheel: hue around the centre, saturation growing outwards to a radius
    // of 280 pixels.
    constexpr double kRadius = 280.0;
    for (int row = 0; row < kVideoHeight; ++row)
        for (int x = 0; x < kVideoWidth; ++x) {
            const double dx = x - kVideoWidth / 2.0, dy = row - kVideoHeight / 2.0;
            const double r = std::sqrt(dx * dx + dy * dy);
            // Taking the larger of r and kRadius avoids a division by zero at the centre and holds
            // the chroma offset at 110 beyond the rim. At dx = 140, dy = 0 the scale is 110 / 280,
            // so cb = 128 + 55 = 183.
            const double scale = 110.0 / std::max(r, kRadius);  // 110 * min(1, r/R) / r
            const double radius = std::min(1.0, r / kRadius);
            Put(wheel_.y, wheel_.cb, wheel_.cr, row * kVideoWidth + x,
                {static_cast<uint8_t>(180 - 60 * radius), Clamp8(static_cast<int>(128 + scale * dx)),
                 Clamp8(static_cast<int>(128 + scale * dy))});
        }
}

void VideoSource::SetCustomPicture(const std::vector<uint8_t>& rgb)
{
    // A buffer too short for a whole frame is ignored and the current picture stays; surplus bytes
    // are not read.
    if (rgb.size() < static_cast<size_t>(kVideoPixels) * 3) return;
    if (bars_.y.empty()) bars_.Allocate();
    for (int i = 0; i < kVideoPixels; ++i)
        Put(bars_.y, bars_.cb, bars_.cr, i, FromRgb(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]));
}

void VideoSource::Render(VideoInput input, const PictureControls& controls, uint16_t* pixels)
{
    // Counts for every input, so the stripes and the ball move on even while another input is
    // shown.
    ++frame_;
    switch (input) {
    case VideoInput::Bars: RenderPlanes(Built(bars_, &VideoSource::DrawBars), controls, pixels, 0); break;
    case VideoInput::Moving:
        RenderPlanes(Built(stripes_, &VideoSource::DrawStripes), controls, pixels, static_cast<int>(frame_ * 6 % kVideoWidth));
        DrawBall(controls, pixels);
        break;
    case VideoInput::Grid: RenderPlanes(Built(grid_, &VideoSource::DrawGrid), controls, pixels, 0); break;
    case VideoInput::NoSignal: RenderNoise(controls, pixels); break;
    case VideoInput::SVideo: RenderPlanes(Built(wheel_, &VideoSource::DrawWheel), controls, pixels, 0); break;
    }
    // Cleared for each frame, so walker_ holds a rectangle only when this frame has the block in
    // it.
    walker_ = {};
    // MotionTriggered is asked before HasSignal, so queued folder events are drained even while
    // the input has no signal.
    if (!motionTrigger_.empty() && MotionTriggered() && HasSignal(input)) DrawWalker(controls, pixels);
}

// Owns the inotify descriptor; closing it also ends the folder watch. The folder is watched rather
// than the file, because the file may not exist yet and may come and go.
struct VideoSource::MotionWatch {
    int fd = -1;
    std::string name;  // the trigger's name in its folder
    bool there = false;
    ~MotionWatch()
    {
        if (fd >= 0) close(fd);
    }
};

void VideoSource::SetMotionTrigger(std::string path)
{
    motionTrigger_ = std::move(path);
    // The old watch goes first, so an empty path or a failed setup below cannot leave it answering
    // for the previous file.
    motionWatch_.reset();
    if (motionTrigger_.empty()) return;
    auto watch = std::make_shared<MotionWatch>();
    const size_t slash = motionTrigger_.rfind('/');
    // "go" gives folder "." and name "go", "/go" gives "/" and "go", "/tmp/go" gives "/tmp" and
    // "go". A path ending in a slash has no name and falls back to a stat per frame.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : motionTrigger_.substr(0, slash);
    watch->name = slash == std::string::npos ? motionTrigger_ : motionTrigger_.substr(slash + 1);
    watch->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch->fd < 0 || watch->name.empty() ||
        inotify_add_watch(watch->fd, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0)
        return;  // no watch: a look at each frame
    struct stat st;
    // Looked up only after the watch is in place: a file created in between is then seen by the
    // stat, the event or both. In the other order it could be missed for good.
    watch->there = stat(motionTrigger_.c_str(), &st) == 0;
    motionWatch_ = std::move(watch);
}

bool VideoSource::MotionTriggered()
{
    if (!motionWatch_) {
        struct stat st;
        return stat(motionTrigger_.c_str(), &st) == 0;
    }
    MotionWatch& w = *motionWatch_;
    alignas(inotify_event) char buffer[4096];
    // The descriptor does not block, so the loop ends once the queue is empty. Events are applied
    // in order and the last one wins: a file created and deleted between two frames leaves there
    // false.
    for (ssize_t n; (n = read(w.fd, buffer, sizeof buffer)) > 0;)
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if (e->len > 0 && w.name == e->name) {
                if (e->mask & (IN_CREATE | IN_MOVED_TO)) w.there = true;
                if (e->mask & (IN_DELETE | IN_MOVED_FROM)) w.there = false;
            }
            // Records vary in length: len counts the name with its zero padding and is 0 when
            // there is no name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    return w.there;
}

namespace {

// Per-frame lookup tables for the picture controls and the YCbCr -> RGB conversion.
struct Tables {
    uint8_t luma[256];
    uint8_t chroma[256];
    int crToR[256], cbToG[256], crToG[256], cbToB[256];

    explicit Tables(const PictureControls& c)
    {
        for (int v = 0; v < 256; ++v) {
            // Contrast 71 with brightness 128 leaves luma unchanged, as saturation 64 does chroma.
            // Contrast 142 doubles the distance from 128: 178 becomes 228.
            luma[v] = Clamp8((v - 128) * c.contrast / 71 + 128 + (c.brightness - 128));
            chroma[v] = Clamp8((v - 128) * c.saturation / 64 + 128);
            const int d = v - 128;
            // The factors are scaled by 65536, so 91881 stands for 1.402: d = 100 gives 140.
            // Together the four tables undo FromRgb.
            crToR[v] = (91881 * d) >> 16;
            cbToG[v] = (-22554 * d) >> 16;
            crToG[v] = (-46802 * d) >> 16;
            cbToB[v] = (116130 * d) >> 16;
        }
    }

    uint16_t Pixel(uint8_t y0, uint8_t cb0, uint8_t cr0) const
    {
        const int y = luma[y0], cb = chroma[cb0], cr = chroma[cr0];
        // Strong colours leave the byte range, as y = 235 with a red term of 140 does, so each sum
        // is clamped before packing.
        return Pack565(Clamp8(y + crToR[cr]), Clamp8(y + cbToG[cb] + crToG[cr]),
                       Clamp8(y + cbToB[cb]));
    }
};

}  // namespace

void VideoSource::RenderPlanes(const Planes& planes, const PictureControls& controls,
                               uint16_t* pixels, int scroll) const
{
    const Tables t(controls);
    for (int row = 0; row < kVideoHeight; ++row) {
        const int base = row * kVideoWidth;
        for (int x = 0; x < kVideoWidth; ++x) {
            int sx = x + scroll;
            // One subtraction is enough because scroll is below the width: with scroll 6, column
            // 716 reads column 2.
            if (sx >= kVideoWidth) sx -= kVideoWidth;
            const int i = base + sx;
            pixels[base + x] = t.Pixel(planes.y[i], planes.cb[i], planes.cr[i]);
        }
    }
}

void VideoSource::RenderNoise(const PictureControls& controls, uint16_t* pixels)
{
    const Tables t(controls);
    uint32_t s = noiseState_;
    for (int i = 0; i < kVideoPixels; ++i) {
        // A xorshift generator: a state of zero would stay zero and give a flat picture, so
        // noiseState_ must start nonzero.
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        pixels[i] = t.Pixel(static_cast<uint8_t>(s >> 24), 128, 128);
    }
    // Carried over to the next frame, so the noise changes instead of repeating.
    noiseState_ = s;
}

void VideoSource::DrawBall(const PictureControls& controls, uint16_t* pixels) const
{
    constexpr int kRadius = 40;
    const int spanX = kVideoWidth - 2 * kRadius, spanY = kVideoHeight - 2 * kRadius;
    const int px = static_cast<int>(frame_ * 9 % (2 * spanX));
    const int py = static_cast<int>(frame_ * 7 % (2 * spanY));
    // The counter folds into a back-and-forth path. With spanX = 640, frame 100 gives px = 900,
    // past the turn, so cx = 40 + 1280 - 900 = 420. The centre never goes below 40, so no check
    // against negative coordinates is needed.
    const int cx = kRadius + (px < spanX ? px : 2 * spanX - px);
    const int cy = kRadius + (py < spanY ? py : 2 * spanY - py);
    const Tables t(controls);
    const uint16_t white = t.Pixel(235, 128, 128);
    // At the far edges of its path the ball's rim reaches one pixel past the picture:
    // that pixel is left out.
    for (int dy = -kRadius; dy <= kRadius; ++dy)
        for (int dx = -kRadius; dx <= kRadius; ++dx) {
            const int x = cx + dx, y = cy + dy;
            if (dx * dx + dy * dy <= kRadius * kRadius && x < kVideoWidth && y < kVideoHeight) pixels[y * kVideoWidth + x] = white;
        }
}

void VideoSource::DrawWalker(const PictureControls& controls, uint16_t* pixels)
{
    // A person-sized block, a quarter of the width and half the height, walking from the
    // left edge to the right and back at 12 pixels a frame (45 frames a crossing at 25
    // frames a second): it always moves, so a detector sees change in every frame.
    constexpr int kWidth = kVideoWidth / 4, kHeight = kVideoHeight / 2, kStep = 12;
    constexpr int kSpan = kVideoWidth - kWidth;
    // The step advances only when the block is drawn, so it resumes where it stopped. Step 50 is
    // 600 pixels travelled, beyond the span of 540, which puts the block at 1080 - 600 = 480 on
    // its way back. At the turn its right edge is exactly the picture's.
    const int travelled = static_cast<int>(walkerStep_++ * kStep % (2 * kSpan));
    walker_ = {travelled < kSpan ? travelled : 2 * kSpan - travelled, (kVideoHeight - kHeight) / 2, kWidth, kHeight};
    const Tables t(controls);
    const uint16_t white = t.Pixel(235, 128, 128);
    for (int y = walker_.y; y < walker_.y + kHeight; ++y)
        std::fill_n(pixels + y * kVideoWidth + walker_.x, kWidth, white);
}

}  // namespace sim
