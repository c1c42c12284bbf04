#pragma once
// The one page the server serves: the live picture and the card's controls, built into
// the program (nothing is fetched from elsewhere).

#include <string>

namespace web {

const std::string& PageHtml();

}  // namespace web
