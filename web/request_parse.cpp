/*
 * Turns the text of a request into checked values, and reports failure in two ways. The header and
 * range parsers return an empty optional, which leaves the choice of answer to the caller, while
 * the JSON body parsers throw std::invalid_argument with a message that names the bad field. Both
 * body parsers pass their numbers through ParseRegisterNumber, so a control value and a register
 * value follow the same rules. The functions keep no state between calls and only read the
 * constant input and control tables.
 */
#include "web/request_parse.h"

#include "net/base64.h"

#include "card/number_text.h"
#include "decoder/vocabulary.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace web {

using json = nlohmann::json;

namespace {

// "1, 2, 3, 4 or \"svideo\"": the inputs as a request gives them.
std::string InputChoices()
{
    std::string text;
    for (size_t i = 0; i < kDecoderInputs.size(); ++i) {
        const std::string name = kDecoderInputs[i].name;
        // A name made only of digits is shown without quotes, because ParseControl also takes such
        // an input as a bare JSON number.
        const bool number = name.find_first_not_of("0123456789") == std::string::npos;
        text += (i == 0 ? "" : i + 1 == kDecoderInputs.size() ? " or " : ", ") + (number ? name : "\"" + name + "\"");
    }
    return text;
}

}  // namespace

Route FindRoute(std::string_view path, const char* action)
{
    // The action counts only on the root paths; an unknown one still gets the page.
    if (path == "/" || path == "/index.html") {
        if (action && std::string_view(action) == "stream") return Route::kStream;
        if (action && std::string_view(action) == "snapshot") return Route::kSnapshotJpg;
        return Route::kPage;
    }
    if (path == "/favicon.ico") return Route::kFavicon;
    if (path == "/stream") return Route::kStream;
    if (path == "/snapshot.jpg" || path == "/snapshot") return Route::kSnapshotJpg;
    if (path == "/snapshot.png") return Route::kSnapshotPng;
    if (path == "/snapshot.bmp") return Route::kSnapshotBmp;
    if (path == "/state") return Route::kState;
    if (path == "/metrics") return Route::kMetrics;
    if (path == "/control") return Route::kControl;
    if (path == "/register") return Route::kRegister;
    if (path == "/whep") return Route::kWhep;
    if (path.substr(0, 6) == "/whep/") return Route::kWhepSession;
    if (path == "/record") return Route::kRecord;
    // Must come before the prefix test below, which would take "/recordings/" for a segment with
    // an empty name.
    if (path == "/recordings" || path == "/recordings/") return Route::kRecordings;
    if (path.rfind("/recordings/", 0) == 0) return Route::kRecording;
    // Only the prefix is checked here; the rest of the path is not validated by the route.
    if (path.rfind("/events/", 0) == 0) return Route::kEventSnapshot;
    return Route::kUnknown;
}

// For a file of 1000 bytes, "bytes=0-499" gives 0 to 499, "bytes=-200" gives 800 to 999,
// "bytes=900-2000" is cut to 900 to 999, and "bytes=1000-" sets unsatisfiable.
std::optional<ByteRange> ParseRange(const char* header, uint64_t size, bool& unsatisfiable)
{
    // Set before the first return, so the caller can tell a header to ignore from a range beyond
    // the file.
    unsatisfiable = false;
    if (!header) return std::nullopt;
    std::string_view text(header);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.rfind("bytes=", 0) != 0) return std::nullopt;
    text.remove_prefix(6);
    if (text.find(',') != std::string_view::npos) return std::nullopt;
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view from = text.substr(0, dash), to = text.substr(dash + 1);
    uint64_t a = 0, b = 0;
    const bool haveFrom = !from.empty(), haveTo = !to.empty();
    if (haveFrom && !card::ReadNumberText(from, card::NumberForm::kDecimal, a)) return std::nullopt;
    if (haveTo && !card::ReadNumberText(to, card::NumberForm::kDecimal, b)) return std::nullopt;
    if (!haveFrom && !haveTo) return std::nullopt;
    if (!haveFrom) {  // the last b bytes
        // An empty file has to leave here, or size - 1 below would wrap around to a huge offset.
        if (b == 0 || size == 0) {
            unsatisfiable = true;
            return std::nullopt;
        }
        // The min stops the subtraction from wrapping: the last 500 bytes of a 100-byte file are 0
        // to 99.
        return ByteRange{size - std::min(b, size), size - 1};
    }
    // Tested before the size, so a reversed range such as 9-5 is ignored and not reported as
    // unsatisfiable, however short the file.
    if (haveTo && b < a) return std::nullopt;
    // Also catches an empty file, since a is at least 0, so size - 1 below cannot wrap.
    if (a >= size) {
        unsatisfiable = true;
        return std::nullopt;
    }
    return ByteRange{a, haveTo ? std::min(b, size - 1) : size - 1};
}

ControlRequest ParseControl(const json& body)
{
    if (!body.is_object()) throw std::invalid_argument("the body is not a JSON object");
    ControlRequest request;
    // One bad key or value throws and discards the whole request, so the caller never gets half of
    // it. An empty object passes and leaves everything unchanged.
    for (const auto& item : body.items()) {
        const std::string& key = item.key();
        const json& value = item.value();
        const PictureControl* control = FindPictureControl(key);
        if (key == "input") {
            // An input's name, or a composite input's number as a JSON number.
            const DecoderInput* input = value.is_string()           ? FindInput(value.get<std::string>())
                                        : value.is_number_integer() ? FindInput(value.dump())
                                                                    : nullptr;
            if (!input) throw std::invalid_argument("input must be " + InputChoices());
            // The position in the table plus one, because 0 means unchanged. This needs FindInput
            // to return a pointer into kDecoderInputs itself, not to a copy.
            request.input = static_cast<int>(input - kDecoderInputs.data()) + 1;
        } else if (control) {
            // The control's position in its table is also its slot in values, so the table's order
            // is part of the contract and it may not outgrow the three slots.
            request.values[control - kPictureControls.data()] = ParseRegisterNumber(value, control->low, control->high, key + ": value");
        } else if (key == "half") {
            if (!value.is_boolean()) throw std::invalid_argument("half must be true or false");
            request.half = value.get<bool>() ? 1 : 0;
        } else {
            throw std::invalid_argument("'" + key + "' is not one of input, brightness, contrast, saturation, half");
        }
    }
    return request;
}

int ParseRegisterNumber(const json& value, int low, int high, const std::string& what)
{
    // The bounds become unsigned for the text helpers, so low must not be negative.
    const auto from = static_cast<uint64_t>(low), to = static_cast<uint64_t>(high);
    if (value.is_string()) return static_cast<int>(card::ParseNumberText(value.get<std::string>(), from, to, what));
    // The range is checked on the JSON value before it is narrowed to int; 4294967297 is refused
    // here and cannot turn into 1. A number written as 3.0 is not an integer to the JSON library
    // and is refused too.
    if (value.is_number_integer() && value >= low && value <= high) return value.get<int>();
    throw std::invalid_argument(card::NotANumberText(value.dump(), from, to, what));
}

RegisterWrite ParseRegisterWrite(const json& body)
{
    // With both keys present, a size of 2 means there is no extra key. The keys must be known to
    // exist before the lookups below, as operator[] on a const object does not allow a missing
    // one.
    if (!body.is_object() || !body.contains("sub") || !body.contains("value") || body.size() != 2)
        throw std::invalid_argument("the body must be {\"sub\": N, \"value\": V}");
    return {ParseRegisterNumber(body["sub"], kRegFirst, kRegLast, "register"),
            ParseRegisterNumber(body["value"], 0, static_cast<int>(kRegValueMax), "value")};
}

std::optional<HostPort> ParseHostHeader(std::string_view text)
{
    HostPort result;
    std::string_view host = text, port;
    // Brackets are handled first because an IPv6 address has colons of its own, and the other
    // branch splits at the first colon.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:8080" close is 4, so three characters from index 1 give "::1", and the rest
        // is ":8080".
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port = rest.substr(1);
            if (port.empty()) return std::nullopt;
        }
        in6_addr v6{};
        if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return std::nullopt;
    } else {
        const size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        }
        if (host.empty() || host.size() > 253) return std::nullopt;
        // The cast matters: isalnum is undefined for the negative values a plain char may hold.
        for (char c : host)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return std::nullopt;
    }
    // Empty here means that no port was given, as a colon with nothing after it was refused above;
    // the port then stays -1.
    if (!port.empty()) {
        uint64_t number = 0;
        if (!card::ReadNumberText(port, card::NumberForm::kDecimal, number) || number > 65535) return std::nullopt;
        result.port = static_cast<int>(number);
    }
    result.host.assign(host);
    std::transform(result.host.begin(), result.host.end(), result.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A name given with its root dot ("localhost.") is the same name.
    if (!result.host.empty() && result.host.back() == '.' && result.host.find(':') == std::string::npos)
        result.host.pop_back();
    return result;
}


std::optional<std::pair<std::string, std::string>> ParseBasicAuthorization(std::string_view text)
{
    constexpr std::string_view kScheme = "basic ";
    if (text.size() < kScheme.size()) return std::nullopt;
    // Only the header's side is lowered, so kScheme has to stay in lower case. Its trailing space
    // is compared as well.
    for (size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != kScheme[i]) return std::nullopt;
    std::string_view code = text.substr(kScheme.size());
    while (!code.empty() && code.front() == ' ') code.remove_prefix(1);
    while (!code.empty() && code.back() == ' ') code.remove_suffix(1);
    // Checked before decoding, which bounds the work. Text without its padding fails the
    // multiple-of-four test.
    if (code.empty() || code.size() % 4 != 0 || code.size() > 4096) return std::nullopt;
    const std::optional<std::string> plain = net::Base64Decode(code);
    if (!plain) return std::nullopt;
    const std::string& decoded = *plain;
    // Split at the first colon, so a password may contain more of them: "ann:a:b" gives "ann" and
    // "a:b". Either part may be empty; comparing them with known users is left to the caller.
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

}  // namespace web
