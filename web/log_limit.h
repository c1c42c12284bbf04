#pragma once
// The server's limited log (net/log_limit.h), under the names the web layer uses.

#include "net/log_limit.h"

namespace web {

using net::LimitedLog;
using net::LogLine;

}  // namespace web
