// Any bytes as "test.bmp": the reader must give a picture or a BmpError, and the
// picture it gives must be safe to draw (every row converted) and to save.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "output/bmp_file.h"

// Big pictures take the same paths as small ones; keeping them small keeps the
// fuzzer fast.
constexpr uint64_t kFuzzMaxPixelBytes = 4u << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MemorySource source({data, size});
    try {
        const Bitmap bmp = ReadBmp(source, kFuzzMaxPixelBytes);
        if (bmp.IsEmpty()) return 0;
        std::vector<uint8_t> rgb(static_cast<size_t>(bmp.width) * 3);
        for (int y = 0; y < bmp.AbsHeight(); ++y) bmp.RowToRgb(y, rgb.data());
        const std::vector<uint8_t> headers = BmpHeaders(bmp);
        if (headers.size() < 26) __builtin_trap();
    } catch (const BmpError&) {
    }
    return 0;
}
