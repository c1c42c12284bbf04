#pragma once
// Base64 both ways (RFC 4648's standard alphabet), for credentials in HTTP's Basic and
// WS-Security's tokens.

#include <optional>
#include <string>
#include <string_view>

namespace net {

// nullopt when the text is not base64: padding required, only at the very end, and
// nothing else but the alphabet (no blanks).
std::optional<std::string> Base64Decode(std::string_view text);
std::string Base64Encode(std::string_view bytes);

}  // namespace net
