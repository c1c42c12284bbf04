// Everything serve reads out of a request, under libFuzzer: the route of a path and
// its "action" argument, the Host header against the allow-list, the Origin, the
// Basic credentials, the JSON bodies of /control and /register with the register
// number of a query, and a Range header. The input is those fields, one a line.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "web/access_policy.h"
#include "web/digest_auth.h"
#include "decoder/registers.h"
#include "web/request_parse.h"

namespace {

std::vector<std::string> Fields(const uint8_t* data, size_t size)
{
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' && fields.size() < 7) fields.emplace_back();
        else fields.back() += static_cast<char>(data[i]);
    }
    fields.resize(7);
    return fields;
}

const web::AccessPolicy& Policy()
{
    static const web::AccessPolicy policy(
        {"0.0.0.0", {"cam.lab.example"}, {{"op", "secret"}, {"viewer", "pa:ss", web::Role::kViewer}}, false, "https://panel.example"}, 8080);
    return policy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> f = Fields(data, size);
    const std::string &path = f[0], &action = f[1], &host = f[2], &authorization = f[3], &origin = f[4], &body = f[5],
                      &sub = f[6];
    (void)web::FindRoute(path, action.empty() ? nullptr : action.c_str());
    (void)web::ParseHostHeader(host);
    (void)web::ParseBasicAuthorization(authorization);
    (void)web::ParseDigestAuthorization(authorization);
    const web::AccessPolicy& policy = Policy();
    (void)policy.HostAllowed(host.c_str());
    (void)policy.OriginMayDrive(origin.c_str(), host.c_str());
    (void)policy.BasicRole(authorization.c_str());
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_discarded()) {
        try {
            (void)web::ParseControl(json);
        } catch (const std::invalid_argument&) {
        }
        try {
            (void)web::ParseRegisterWrite(json);
        } catch (const std::invalid_argument&) {
        }
    }
    try {
        (void)web::ParseRegisterNumber(nlohmann::json(sub), kRegFirst, kRegLast, "register");
    } catch (const std::invalid_argument&) {
    }
    // The sub field as a Range header over files of a few sizes: a range given lies
    // within the file.
    for (const uint64_t fileSize : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, ~uint64_t{0}}) {
        bool unsatisfiable = false;
        const std::optional<web::ByteRange> range = web::ParseRange(sub.c_str(), fileSize, unsatisfiable);
        if (range && (range->first > range->last || range->last >= fileSize || unsatisfiable)) __builtin_trap();
    }
    return 0;
}
