// PNG of a busy 720 x 570 frame, as snap writes it, beside libpng's simplified API on the
// same pixels (the encoder used before: it compresses the picture twice, once only to
// learn the size). Both report the file size, so the two can be compared.

#include <benchmark/benchmark.h>

#include <png.h>
#include <random>

#include "frame/bitmap.h"
#include "output/png_file.h"

namespace {

// A busy picture: fine detail and noise over gradients, as a camera sees a scene full
// of edges (a far harder case for the compressor than bars or a grid).
Bitmap BusyFrame()
{
    Bitmap bmp = Bitmap::CreateFrame();
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 3);
    for (int y = 0; y < 570; ++y) {
        auto* row = reinterpret_cast<uint16_t*>(bmp.ScanLine(y));
        for (int x = 0; x < 720; ++x) {
            const double texture = ((x / 3 + y / 5) % 7) * 2.0 + ((x * y) % 13) * 0.7;
            const int r = std::clamp(static_cast<int>(x * 31 / 720 + texture * 0.5 + noise(random)), 0, 31);
            const int g = std::clamp(static_cast<int>(y * 63 / 570 + texture + noise(random) * 2), 0, 63);
            const int b = std::clamp(static_cast<int>((x + y) * 31 / 1290 + noise(random)), 0, 31);
            row[x] = static_cast<uint16_t>(r << 11 | g << 5 | b);
        }
    }
    return bmp;
}

void BM_EncodePngBusyFrame(benchmark::State& state)
{
    const Bitmap bmp = BusyFrame();
    size_t bytes = 0;
    for (auto _ : state) bytes = EncodePng(bmp).size();
    state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodePngBusyFrame)->Unit(benchmark::kMillisecond);

void BM_EncodePngSimplifiedApiReference(benchmark::State& state)
{
    const Bitmap bmp = BusyFrame();
    std::vector<uint8_t> rgb(720 * 570 * 3);
    for (int row = 0; row < 570; ++row) bmp.RowToRgb(row, rgb.data() + row * 720 * 3);
    size_t bytes = 0;
    for (auto _ : state) {
        png_image png{};
        png.version = PNG_IMAGE_VERSION;
        png.width = 720;
        png.height = 570;
        png.format = PNG_FORMAT_RGB;
        png_alloc_size_t size = 0;
        png_image_write_get_memory_size(png, size, 0, rgb.data(), 0, nullptr);
        std::vector<uint8_t> out(size);
        png_image_write_to_memory(&png, out.data(), &size, 0, rgb.data(), 0, nullptr);
        bytes = size;
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodePngSimplifiedApiReference)->Unit(benchmark::kMillisecond);

}  // namespace
