/*
 * Parses a file name pattern once into a list of pieces, from which a name is then built for each
 * frame. The constructor cuts the pattern into literal text, frame numbers and capture times, and
 * takes the file format from the extension; a pattern that fails either step throws, so a finished
 * object is always usable. Name only walks the list in order and changes nothing in the object.
 */
#include "ctl/file_pattern.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "ctl/cli.h"

namespace ctl {

FilePattern::FilePattern(const std::string& pattern, const std::string& command)
{
    const auto bad = [&](const std::string& why) {
        return UsageError("PATTERN '" + pattern + "': " + why, command);
    };
    for (size_t i = 0; i < pattern.size();) {
        if (pattern[i] != '%') {
            // Without a further percent sign find returns npos, which min brings down to the
            // pattern's end.
            const size_t next = std::min(pattern.find('%', i), pattern.size());
            pieces_.push_back({Piece::Text, pattern.substr(i, next - i)});
            i = next;
            continue;
        }
        size_t j = i + 1;
        if (j < pattern.size() && pattern[j] == '%') {
            pieces_.push_back({Piece::Text, "%"});
            i = j + 1;
            continue;
        }
        if (j < pattern.size() && pattern[j] == 't') {
            pieces_.push_back({Piece::Time, {}});
            i = j + 1;
            continue;
        }
        while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])) && j - i <= 3) ++j;
        // At most three digits have been passed, so %04d is accepted while %1234d stops at the 4
        // and is refused. A pattern that ends after the percent sign or its digits is refused too.
        if (j >= pattern.size() || pattern[j] != 'd')
            throw bad("'%" + pattern.substr(i + 1, std::min<size_t>(j - i, 3)) +
                      "' is not known; use %d, %04d (frame number), %t (capture time) or %%");
        // Kept whole, as in %04d, to serve as the printf format in Name. Only digits can stand
        // between the percent sign and the d, so it takes exactly one argument.
        pieces_.push_back({Piece::Number, pattern.substr(i, j - i + 1)});
        numbered_ = true;
        i = j + 1;
    }

    const size_t slash = pattern.rfind('/');
    const size_t dot = pattern.rfind('.');
    // A dot before the last slash belongs to a folder: out.d/frame has no extension and is refused
    // below.
    std::string extension = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : pattern.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == "bmp") format_ = FileFormat::Bmp;
    else if (extension == "jpg" || extension == "jpeg") format_ = FileFormat::Jpeg;
    else if (extension == "png") format_ = FileFormat::Png;
    else throw bad("the file type is chosen by the extension: .bmp, .jpg, .jpeg or .png");
}

std::string FilePattern::Name(unsigned frame, std::chrono::system_clock::time_point captured) const
{
    std::string name;
    for (const Piece& piece : pieces_) {
        if (piece.kind == Piece::Text) {
            name += piece.text;
        } else if (piece.kind == Piece::Number) {
            char text[32];
            // Frame 7 gives 0007 with %04d and 7 with %d.
            std::snprintf(text, sizeof text, piece.text.c_str(), frame);
            name += text;
        } else {
            const time_t seconds = std::chrono::system_clock::to_time_t(captured);
            const long ms = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(captured.time_since_epoch()).count() % 1000);
            tm local{};
            localtime_r(&seconds, &local);
            char text[48];
            const size_t n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
            // strftime returns the length without the terminator, here 15, so the milliseconds
            // continue the same text: 20300131-080530-042.
            std::snprintf(text + n, sizeof text - n, "-%03ld", ms);
            name += text;
        }
    }
    return name;
}

}  // namespace ctl
