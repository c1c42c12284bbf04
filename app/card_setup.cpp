/*
 * Turns three environment variables into options and builds the backend they ask for.
 * FromEnvironment only collects the strings; the constructor judges them, so a bad card name or an
 * unreadable picture surfaces there as an exception. The trace goes around a backend that already
 * exists, so it is built last.
 */
#include "app/card_setup.h"

#include <QImage>
#include <cstdlib>
#include <vector>

#include "card/hardware_backend.h"
#include "sim/card_model.h"

namespace {

std::string Env(const char* name, const char* fallback = "")
{
    // A variable set to an empty string counts as unset: FRAMEGRAB_CARD= still gives "ports".
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Any image file Qt can read, scaled to the frame size, as RGB bytes.
std::vector<uint8_t> LoadPicture(const std::string& path)
{
    QImage image(QString::fromStdString(path));
    if (image.isNull())
        throw std::runtime_error("FRAMEGRAB_SIM_SOURCE: cannot read the picture " + path);
    image = image.scaled(sim::kVideoWidth, sim::kVideoHeight, Qt::IgnoreAspectRatio,
                         Qt::SmoothTransformation)
                .convertToFormat(QImage::Format_RGB888);
    std::vector<uint8_t> rgb(static_cast<size_t>(sim::kVideoPixels) * 3);
    // Copied row by row, since QImage pads its scan lines to four-byte multiples while the result
    // is packed.
    for (int y = 0; y < sim::kVideoHeight; ++y)
        std::copy_n(image.constScanLine(y), sim::kVideoWidth * 3, rgb.begin() + y * sim::kVideoWidth * 3);
    return rgb;
}

}  // namespace

CardSetupOptions CardSetup::FromEnvironment()
{
    return {Env("FRAMEGRAB_CARD", "ports"), Env("FRAMEGRAB_PORT_TRACE"), Env("FRAMEGRAB_SIM_SOURCE")};
}

std::string CardSetup::UnknownCardMessage(const std::string& card)
{
    return "FRAMEGRAB_CARD=" + card +
           " is not known; the accepted values are 'ports' (the real card, the default) and "
           "'sim' (the card model)";
}

CardSetup::CardSetup(const CardSetupOptions& options)
{
    if (options.card == "ports") {
        card_ = std::make_unique<card::HardwarePortBackend>();
    } else if (options.card == "sim") {
        auto model = std::make_unique<sim::CardModel>();
        if (!options.simSource.empty()) model->video().SetCustomPicture(LoadPicture(options.simSource));
        // Taken before the move empties the local pointer; card_ owns the model, so model_ must
        // never be deleted.
        model_ = model.get();
        card_ = std::move(model);
    } else {
        throw std::invalid_argument(UnknownCardMessage(options.card));
    }
    if (!options.tracePath.empty())
        trace_ = std::make_unique<card::TraceBackend>(*card_, options.tracePath);
}

CardSetup::~CardSetup() = default;
