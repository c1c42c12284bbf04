/*
 * Makes the server's page and icon out of bytes linked into the program. Build() puts the style
 * sheet and the script into the HTML, then fills the placeholders from the decoder's tables, so
 * the page's inputs and ranges follow those tables. PageHtml() does this once and hands out the
 * same string from then on.
 */
#include "web/page.h"

#include <cstddef>
#include <cstdio>

#include "decoder/registers.h"
#include "decoder/vocabulary.h"

namespace web {

namespace embedded {  // the files of web/page/ and the icon, made at build time (web/CMakeLists.txt)
extern const unsigned char kIndexHtml[], kPageCss[], kPageJs[], kFaviconPng[];
extern const std::size_t kIndexHtmlSize, kPageCssSize, kPageJsSize, kFaviconPngSize;
}  // namespace embedded

namespace {

// The size is passed along because the bytes need not end in a zero.
std::string Text(const unsigned char* bytes, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

// Replaces the first occurrence only. The placeholder must be in the page: otherwise find() gives
// npos and replace() throws std::out_of_range.
void Replace(std::string& page, const std::string& placeholder, const std::string& text)
{
    page.replace(page.find(placeholder), placeholder.size(), text);
}

// At least two digits, so 10 becomes 0x0A. The buffer has room for five; more would be cut off.
std::string Hex(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// web/page/index.html with its style sheet and script in it (one answer, nothing else
// to fetch), and the inputs, the picture controls and the register panel's ranges as
// the decoder's vocabulary gives them.
std::string Build()
{
    std::string page = Text(embedded::kIndexHtml, embedded::kIndexHtmlSize);
    Replace(page, "<link rel=\"stylesheet\" href=\"page.css\">",
            "<style>\n" + Text(embedded::kPageCss, embedded::kPageCssSize) + "</style>");
    Replace(page, "<script src=\"page.js\"></script>", "<script>\n" + Text(embedded::kPageJs, embedded::kPageJsSize) + "</script>");
    std::string inputs;
    // The first input is recognised by its address, so the loop must take references: a copy would
    // never match and no button would be checked.
    for (const DecoderInput& input : kDecoderInputs)
        inputs += std::string("    <label><input type=\"radio\" name=\"input\" value=\"") + input.name + "\"" +
                  (&input == &kDecoderInputs.front() ? " checked" : "") + "> " + input.label + "</label>\n";
    std::string controls;
    for (const PictureControl& c : kPictureControls) {
        const std::string name = c.name, start = std::to_string(c.startValue);
        controls += "    <label for=\"" + name + "\">" + c.label + " (" + name + ") <output id=\"" + name + "-value\">" + start +
                    "</output></label>\n    <input type=\"range\" id=\"" + name + "\" min=\"" + std::to_string(c.low) +
                    "\" max=\"" + std::to_string(c.high) + "\" value=\"" + start + "\">\n";
    }
    Replace(page, "@INPUTS@", inputs);
    Replace(page, "@CONTROLS@", controls);
    Replace(page, "@SUB_RANGE@", Hex(kRegFirst) + "-" + Hex(kRegLast));
    Replace(page, "@SUB_START@", Hex(kRegStatus));
    Replace(page, "@VALUE_RANGE@", "0-" + std::to_string(kRegValueMax));
    return page;
}

}  // namespace

// The language lets one thread run Build() while others that arrive meanwhile wait. The reference
// stays good until the program exits.
const std::string& PageHtml()
{
    static const std::string page = Build();
    return page;
}

// A view of the linked-in bytes: nothing is copied and nothing has to be freed.
std::string_view FaviconPng()
{
    return {reinterpret_cast<const char*>(embedded::kFaviconPng), embedded::kFaviconPngSize};
}

}  // namespace web
