#pragma once
// Text from outside (a request's URL or Host, an option a person typed) made safe to
// show on a terminal or in a log: printable ASCII as it is, every other byte (control
// characters such as ESC, DEL, non-ASCII) and the backslash as \xNN, so nothing the
// text holds can move the cursor, recolour or retitle the operator's terminal, and a
// line stays one line.

#include <cstddef>
#include <string>
#include <string_view>

namespace card {

// At most `most` bytes of text are shown; "..." says that more followed.
std::string PrintableText(std::string_view text, size_t most = 200);

}  // namespace card
