/*
 * Compresses a Bitmap to JPEG in memory and writes the result to a file. CompressJpeg feeds
 * libjpeg one RGB row at a time and copies the library's buffer into a vector. SaveJpegFile opens
 * the target first, so a path that cannot be created is reported before any compression work.
 */
#include "output/jpeg_file.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <jpeglib.h>

#include "output/file_errors.h"

namespace {

// libjpeg must not exit the process or unwind through its C frames: errors jump back
// here and become an exception once the library's state is released.
struct ErrorManager {
    // Must stay first, because OnJpegError casts a pointer to it back to the whole struct.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void OnJpegError(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void NoOutput(j_common_ptr) {}

}  // namespace

std::vector<uint8_t> CompressJpeg(const Bitmap& bmp, int quality)
{
    if (bmp.IsEmpty()) return {};

    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnJpegError;
    err.pub.output_message = NoOutput;

    // libjpeg allocates this buffer with malloc and does not release it on destroy, so both ways
    // out call free.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> row(static_cast<size_t>(bmp.width) * 3);
    if (setjmp(err.jump)) {
        const int code = err.pub.msg_code;
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        throw JpegError("JPEG error #" + std::to_string(code));
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(bmp.width);
    cinfo.image_height = static_cast<JDIMENSION>(bmp.AbsHeight());
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so they follow it; the quality then replaces
    // the default tables and so comes last.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        bmp.RowToRgb(static_cast<int>(cinfo.next_scanline), row.data());
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);

    // Only finishing the compression flushes the last bytes and settles the final size, so the
    // copy waits until then.
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

void SaveJpegFile(const Bitmap& bmp, const std::string& path)
{
    if (IsReadOnlyFile(path)) throw JpegError(CannotCreate(path));
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw JpegError(CannotCreate(path));
    std::vector<uint8_t> data;
    try {
        data = CompressJpeg(bmp);
    } catch (...) {
        close(fd);
        throw;
    }
    // libjpeg's own writer leaves a short write unnoticed; here it is an error.
    const bool written = WriteAll(fd, data.data(), data.size());
    // close runs even after a failed write, and its own failure counts as a write error.
    if (close(fd) != 0 || !written) throw JpegError(kStreamWriteError);
}
