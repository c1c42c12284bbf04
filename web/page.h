#pragma once
// The one page the server serves: the live picture and the card's controls, built into
// the program from web/page/ (nothing is fetched from elsewhere), and its icon.

#include <string>
#include <string_view>

namespace web {

const std::string& PageHtml();

// /favicon.ico: the program's icon, a 48 x 48 PNG.
std::string_view FaviconPng();

}  // namespace web
