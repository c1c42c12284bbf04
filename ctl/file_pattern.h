#pragma once
// snap's file names: a pattern with a printf-style frame number (%d, %4d, %04d), the
// capture time (%t) and %% for a percent sign; its extension chooses the format.

#include <chrono>
#include <string>
#include <vector>

namespace ctl {

enum class FileFormat { Bmp, Jpeg, Png };

class FilePattern {
public:
    // Throws UsageError (for command) for a pattern that is not one of these.
    FilePattern(const std::string& pattern, const std::string& command);

    bool numbered() const { return numbered_; }
    FileFormat format() const { return format_; }
    std::string Name(unsigned frame, std::chrono::system_clock::time_point captured) const;

private:
    struct Piece {
        enum Kind { Text, Number, Time } kind;
        std::string text;  // Text: the text; Number: its printf format
    };
    std::vector<Piece> pieces_;
    bool numbered_ = false;
    FileFormat format_ = FileFormat::Png;
};

}  // namespace ctl
