// SAVE, LOAD and SAVE JPG of a 720 x 570 frame, and libjpeg alone compressing the same
// picture (from ready RGB rows) in the same run. Files go to a temporary directory and
// are never flushed to disk.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <jpeglib.h>
#include <unistd.h>

#include "frame/bitmap.h"
#include "output/bmp_file.h"
#include "output/jpeg_file.h"

namespace {

Bitmap Frame()
{
    Bitmap bmp = Bitmap::CreateFrame();
    for (size_t i = 0; i < bmp.pixels.size(); ++i) bmp.pixels[i] = static_cast<uint8_t>(i * 37 / 1440);
    return bmp;
}

std::string TempPath(const char* name)
{
    return (std::filesystem::temp_directory_path() / name).string();
}

void BM_SaveBmp(benchmark::State& state)
{
    const Bitmap bmp = Frame();
    const std::string path = TempPath("framegrab-bench.bmp");
    for (auto _ : state) SaveBmpFile(bmp, path);
    unlink(path.c_str());
}
BENCHMARK(BM_SaveBmp)->Unit(benchmark::kMicrosecond);

void BM_LoadBmp(benchmark::State& state)
{
    const std::string path = TempPath("framegrab-bench-load.bmp");
    SaveBmpFile(Frame(), path);
    for (auto _ : state) benchmark::DoNotOptimize(LoadBmpFile(path));
    unlink(path.c_str());
}
BENCHMARK(BM_LoadBmp)->Unit(benchmark::kMicrosecond);

void BM_SaveJpeg(benchmark::State& state)
{
    const Bitmap bmp = Frame();
    const std::string path = TempPath("framegrab-bench.jpg");
    for (auto _ : state) SaveJpegFile(bmp, path);
    unlink(path.c_str());
}
BENCHMARK(BM_SaveJpeg)->Unit(benchmark::kMicrosecond);

// libjpeg with the same parameters on RGB rows prepared beforehand, into memory.
void BM_LibjpegAlone(benchmark::State& state)
{
    const Bitmap bmp = Frame();
    std::vector<uint8_t> rgb(720 * 570 * 3);
    for (int y = 0; y < 570; ++y) bmp.RowToRgb(y, rgb.data() + y * 720 * 3);
    for (auto _ : state) {
        jpeg_compress_struct cinfo{};
        jpeg_error_mgr err{};
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_compress(&cinfo);
        unsigned char* buffer = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&cinfo, &buffer, &size);
        cinfo.image_width = 720;
        cinfo.image_height = 570;
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, 90, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row = rgb.data() + cinfo.next_scanline * 720 * 3;
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);
        benchmark::DoNotOptimize(size);
        free(buffer);
    }
}
BENCHMARK(BM_LibjpegAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
