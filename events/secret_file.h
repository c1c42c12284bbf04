#pragma once
// Files that hold a secret (a sign-in, a web hook's URL): read once, as opened.

#include <string>
#include <vector>

namespace events {

// The file's lines (final blank lines left out, CRLF taken): a plain file, not a link,
// not readable by others. Throws std::runtime_error naming the file (as `what` calls
// it: "the MQTT credentials file") and what is wrong, never its content.
std::vector<std::string> ReadPrivateLines(const std::string& path, const std::string& what);

}  // namespace events
