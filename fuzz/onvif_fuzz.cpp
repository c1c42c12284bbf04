// The SOAP envelope reader of serve's ONVIF services, under libFuzzer: any bytes as a
// request's body; what parses is then answered by the services and its token checked,
// as serve does with it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "onvif/services.h"
#include "onvif/soap.h"
#include "onvif/ws_security.h"

namespace {

const onvif::Services& Services()
{
    static const onvif::Services services([] {
        onvif::ServiceOptions options;
        options.rtspUrl = "rtsp://0.0.0.0:8554/card";
        options.device.model = "frame grabber";
        options.device.firmware = "1.0";
        options.device.serial = "FG-320";
        return options;
    }());
    return services;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static onvif::TokenCheck tokens;
    static const std::vector<onvif::User> users = {{"vic", "V1ewer-Pw"}};
    auto parsed = onvif::ParseRequest(std::string_view(reinterpret_cast<const char*>(data), size));
    if (const auto* fault = std::get_if<onvif::Fault>(&parsed)) {
        (void)onvif::FaultEnvelope(*fault);
        return 0;
    }
    const onvif::Request& request = std::get<onvif::Request>(parsed);
    if (request.token) (void)tokens.Check(*request.token, users, "127.0.0.1");
    (void)Services().Handle(request, "127.0.0.1:8080");
    return 0;
}
