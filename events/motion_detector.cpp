#include "events/motion_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "output/image_reader.h"

namespace events {

namespace {

// A picture whose samples two pixels apart differ by more than this on average is
// noise: the card's still inputs stay below 20 (edges are few), the noise of an empty
// input is about 85 (two independent levels of 0-255 differ by a third of the range).
constexpr int kNoiseRoughness = 48;
// Frames in a row that make the noise begin, and clean frames that end it.
constexpr int kNoiseFrames = 5;
constexpr int kSamplesPerCell = (kCellWidth / 2) * (kCellHeight / 2);  // 20

// Luma (0-255) of an RGB 5-6-5 pixel: 0.299 R + 0.587 G + 0.114 B with each field
// scaled to 8 bits, in fixed point.
inline int Luma(uint16_t p) { return ((p >> 11) * 630 + ((p >> 5) & 0x3F) * 609 + (p & 0x1F) * 240) >> 8; }

bool Inside(int x, int y, const MotionZone& z) { return x >= z.x && x < z.x + z.width && y >= z.y && y < z.y + z.height; }

int CellAt(int x, int y) { return (y / kCellHeight) * kCellColumns + x / kCellWidth; }

}  // namespace

MotionZone ParseMotionZone(const std::string& text)
{
    MotionZone z;
    int* fields[] = {&z.x, &z.y, &z.width, &z.height};
    const char* p = text.c_str();
    for (size_t i = 0; i < 4; ++i) {
        if (*p < '0' || *p > '9') throw MotionSettingsError("motion zone '" + text + "' is not X,Y,W,H (whole numbers of pixels)");
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (v > 100000 || *end != (i < 3 ? ',' : '\0'))
            throw MotionSettingsError("motion zone '" + text + "' is not X,Y,W,H (whole numbers of pixels)");
        *fields[i] = static_cast<int>(v);
        p = end + (i < 3 ? 1 : 0);
    }
    if (z.width < 1 || z.height < 1 || z.x + z.width > kMotionWidth || z.y + z.height > kMotionHeight)
        throw MotionSettingsError("motion zone '" + text + "' is not inside the picture (" + std::to_string(kMotionWidth) +
                                  " x " + std::to_string(kMotionHeight) + " pixels, each side at least 1)");
    return z;
}

std::vector<uint8_t> LoadMotionMask(const std::string& path)
{
    RgbImage picture;
    try {
        picture = ScaleImage(ReadImageFile(path), kMotionWidth, kMotionHeight);
    } catch (const ImageError& e) {
        throw MotionSettingsError(std::string("the motion mask cannot be used: ") + e.what());
    }
    std::vector<uint8_t> mask(static_cast<size_t>(kMotionWidth) * kMotionHeight);
    bool any = false;
    for (size_t i = 0; i < mask.size(); ++i) {
        const uint8_t* rgb = &picture.rgb[3 * i];
        mask[i] = (299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2]) > 128 * 1000;
        any = any || mask[i];
    }
    if (!any) throw MotionSettingsError("the motion mask " + path + " has no light part: it would watch nothing");
    return mask;
}

MotionDetector::MotionDetector(MotionSettings settings) : settings_(std::move(settings))
{
    if (settings_.sensitivity < 1 || settings_.sensitivity > 100)
        throw MotionSettingsError("motion sensitivity " + std::to_string(settings_.sensitivity) + " is not 1-100");
    if (!(settings_.areaPercent > 0 && settings_.areaPercent <= 100))
        throw MotionSettingsError("motion area is not a share of more than 0 and at most 100 percent");
    if (!settings_.mask.empty() && settings_.mask.size() != static_cast<size_t>(kMotionWidth) * kMotionHeight)
        throw MotionSettingsError("the motion mask is not the picture's size");
    for (const MotionZone& z : settings_.zones)
        if (z.width < 1 || z.height < 1 || z.x < 0 || z.y < 0 || z.x + z.width > kMotionWidth ||
            z.y + z.height > kMotionHeight)
            throw MotionSettingsError("a motion zone is not inside the picture");
    settings_.framesToBegin = std::max(1, settings_.framesToBegin);

    const double levels = 4 + (100 - settings_.sensitivity) * 36.0 / 99;
    threshold16_ = static_cast<int>(std::lround(levels * 16));

    std::vector<bool> watched(kCells, settings_.zones.empty() && settings_.mask.empty());
    for (int cell = 0; cell < kCells; ++cell) {
        const int cx = (cell % kCellColumns) * kCellWidth + kCellWidth / 2;
        const int cy = (cell / kCellColumns) * kCellHeight + kCellHeight / 2;
        if (!settings_.mask.empty() && settings_.mask[static_cast<size_t>(cy) * kMotionWidth + cx]) watched[cell] = true;
        for (const MotionZone& z : settings_.zones)
            if (Inside(cx, cy, z)) watched[cell] = true;
    }
    for (const MotionZone& z : settings_.zones) watched[CellAt(z.x + z.width / 2, z.y + z.height / 2)] = true;
    for (int cell = 0; cell < kCells; ++cell)
        if (watched[cell]) watched_.push_back(static_cast<uint32_t>(cell));
    if (watched_.empty()) throw MotionSettingsError("the motion mask watches no part of the picture");
    differences_.resize(kCells);
}

int MotionDetector::Shrink(const uint16_t* pixels)
{
    // Every other pixel of every other row: 20 samples a cell, a quarter of the frame
    // read, enough for a mean that the card's noise hardly moves.
    std::array<int32_t, kCells> sums{};
    int64_t roughness = 0;
    for (int y = 0; y < kMotionHeight; y += 2) {
        const uint16_t* row = pixels + static_cast<size_t>(y) * kMotionWidth;
        int32_t* cellRow = &sums[static_cast<size_t>(y / kCellHeight) * kCellColumns];
        int previous = Luma(row[0]);
        for (int c = 0; c < kCellColumns; ++c) {
            const uint16_t* p = row + c * kCellWidth;
            const int a = Luma(p[0]), b = Luma(p[2]), d = Luma(p[4]), e = Luma(p[6]);
            cellRow[c] += a + b + d + e;
            roughness += std::abs(a - previous) + std::abs(b - a) + std::abs(d - b) + std::abs(e - d);
            previous = e;
        }
    }
    for (int i = 0; i < kCells; ++i) cells_[i] = sums[i] * 16 / kSamplesPerCell;
    constexpr int64_t kDifferences = int64_t{kMotionHeight / 2} * (kMotionWidth / 2);
    return static_cast<int>(roughness / kDifferences);
}

MotionDetector::Verdict MotionDetector::Feed(const uint16_t* pixels, Clock::time_point when)
{
    Verdict v;
    if (Shrink(pixels) > kNoiseRoughness) {
        v.picture = Picture::kNoise;
        cleanRun_ = 0;
        changedRun_ = 0;
        if (++noiseRun_ >= kNoiseFrames && !noise_) noise_ = v.noiseBegan = true;
        v.motionEnded = Tick(when);
        return v;
    }
    if (noiseRun_ > 0) seeded_ = false;  // the picture after noise starts a new background
    noiseRun_ = 0;
    if (++cleanRun_ >= kNoiseFrames && noise_) {
        noise_ = false;
        v.noiseEnded = true;
    }
    if (!seeded_) {
        for (int i = 0; i < kCells; ++i) background_[i] = cells_[i] * 16;
        previous_ = cells_;
        seeded_ = true;
        v.motionEnded = Tick(when);
        return v;
    }

    // What the whole picture did (the median cell's change) is lighting, not motion.
    for (int i = 0; i < kCells; ++i) differences_[i] = cells_[i] - background_[i] / 16;
    std::vector<int32_t> sorted = differences_;
    std::nth_element(sorted.begin(), sorted.begin() + kCells / 2, sorted.end());
    const int32_t lighting = sorted[kCells / 2];

    // A frame shows motion when enough of the watched cells differ from the background
    // and some of them still change from the frame before: what a passer-by uncovered,
    // differing until the background has taken it back, holds still, so the motion's
    // end is counted from the frame the passer-by left in.
    size_t changed = 0, moving = 0;
    for (uint32_t cell : watched_) {
        if (std::abs(differences_[cell] - lighting) <= threshold16_) continue;
        ++changed;
        if (std::abs(cells_[cell] - previous_[cell]) > threshold16_) ++moving;
    }
    // The background follows unchanged cells within a few frames (lighting), and so
    // changed cells that hold still (what a passer-by uncovered, or left behind,
    // becomes background again, so the motion can end), but changed cells that still
    // change only over seconds.
    for (int i = 0; i < kCells; ++i) {
        int shift = 3;
        if (std::abs(differences_[i] - lighting) > threshold16_) shift = std::abs(cells_[i] - previous_[i]) > threshold16_ ? 6 : 3;
        background_[i] += (cells_[i] * 16 - background_[i]) >> shift;
    }
    previous_ = cells_;

    v.changedPercent = 100.0 * static_cast<double>(changed) / static_cast<double>(watched_.size());
    if (moving > 0 && v.changedPercent >= settings_.areaPercent) {
        v.picture = Picture::kChanged;
        if (changedRun_++ == 0) runStart_ = when;
        lastChange_ = when;
        if (!motion_ && changedRun_ >= settings_.framesToBegin) {
            motion_ = v.motionBegan = true;
            motionSince_ = runStart_;
        }
    } else {
        changedRun_ = 0;
        v.motionEnded = Tick(when);
    }
    return v;
}

bool MotionDetector::Tick(Clock::time_point now)
{
    if (!motion_ || now - lastChange_ < settings_.endAfter) return false;
    motion_ = false;
    return true;
}

}  // namespace events
