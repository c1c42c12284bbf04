#pragma once
// Motion in the card's picture, from the frames the engine already takes: each frame
// shrunk to a small luma picture (one cell per 8 x 10 pixels, the mean of every other
// pixel of every other row), held against a background that follows the picture
// slowly, and the cells that differ from it counted inside the zones watched. Lighting
// that changes the whole picture at once (a cloud, the card's brightness) moves every
// cell alike and is taken out before the cells are compared. A picture of noise (no
// video on the input: neighbouring pixels have nothing to do with each other) is told
// apart and never counts as motion.
//
// Not thread-safe: one caller feeds it frame after frame.

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace events {

// The picture the detector takes: the card's frame, RGB 5-6-5, top row first.
inline constexpr int kMotionWidth = 720;
inline constexpr int kMotionHeight = 570;
inline constexpr int kCellWidth = 8, kCellHeight = 10;
inline constexpr int kCellColumns = kMotionWidth / kCellWidth;  // 90
inline constexpr int kCellRows = kMotionHeight / kCellHeight;   // 57
inline constexpr int kCells = kCellColumns * kCellRows;

// A rectangle of the picture, in its pixels.
struct MotionZone {
    int x = 0, y = 0, width = 0, height = 0;
};

struct MotionSettings {
    // What is watched: the zones, and the white parts of the mask (kMotionWidth x
    // kMotionHeight bytes, nonzero: watched). Neither: the whole picture. A cell is
    // watched when its centre is; a zone too small to hold a cell's centre watches the
    // cell its own centre is in.
    std::vector<MotionZone> zones;
    std::vector<uint8_t> mask;
    // 1-100: how small a change of a cell's brightness counts (100: 4 levels of 255,
    // 50: 22, 1: 40).
    int sensitivity = 50;
    // The least share of the watched cells, in percent, that must change in a frame.
    double areaPercent = 2.0;
    // Frames in a row that must change before motion begins: the first of them, and
    // the two after it (so motion is known at most 2 frames after the first that shows it).
    int framesToBegin = 3;
    // Motion ends after this long without a changed frame.
    std::chrono::milliseconds endAfter{5000};
};

// A zone, setting or mask the detector cannot use: the words say which and why.
class MotionSettingsError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// "X,Y,W,H" in the picture's pixels, inside the picture; throws MotionSettingsError.
MotionZone ParseMotionZone(const std::string& text);
// The mask from a picture file (BMP, JPEG or PNG, scaled to the frame): its light
// parts (luma above half) are watched. Throws MotionSettingsError with the file's name
// and the reason, also when nothing in it is light.
std::vector<uint8_t> LoadMotionMask(const std::string& path);

class MotionDetector {
public:
    using Clock = std::chrono::steady_clock;

    // Throws MotionSettingsError for a zone outside the picture, a sensitivity or
    // area out of range, or a mask of the wrong size or without a watched cell.
    explicit MotionDetector(MotionSettings settings);

    enum class Picture {
        kStill,    // nothing changed (or too little)
        kChanged,  // enough of the watched cells changed
        kNoise,    // the picture is noise: no video
    };
    struct Verdict {
        Picture picture = Picture::kStill;
        double changedPercent = 0;  // of the watched cells
        bool motionBegan = false, motionEnded = false;
        bool noiseBegan = false, noiseEnded = false;
    };

    // One frame, taken at `when` (frames come in order of time).
    Verdict Feed(const uint16_t* pixels, Clock::time_point when);
    // Ends motion when nothing changed for the settings' time up to `now` (frames may
    // stop coming: the card offline). True when it ended here.
    bool Tick(Clock::time_point now);

    bool motion() const { return motion_; }
    bool noise() const { return noise_; }
    // The time of the first changed frame of the run that began the motion going on.
    Clock::time_point motionSince() const { return motionSince_; }
    size_t watchedCells() const { return watched_.size(); }

private:
    // The cells' mean luma, x16 (the sum of their 20 samples, scaled), and the picture's
    // roughness: the mean difference between samples two pixels apart.
    int Shrink(const uint16_t* pixels);

    MotionSettings settings_;
    int threshold16_ = 0;  // a cell's change that counts, in luma x16
    std::vector<uint32_t> watched_;  // indices of the watched cells
    std::array<int32_t, kCells> cells_{};       // this frame, luma x16
    std::array<int32_t, kCells> previous_{};    // the frame before
    std::array<int32_t, kCells> background_{};  // luma x16 x16 (4 more bits for slow following)
    std::vector<int32_t> differences_;
    bool seeded_ = false;
    bool motion_ = false, noise_ = false;
    int changedRun_ = 0, noiseRun_ = 0, cleanRun_ = 0;
    Clock::time_point runStart_{}, lastChange_{}, motionSince_{};
};

}  // namespace events
