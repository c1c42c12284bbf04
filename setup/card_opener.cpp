#include "setup/card_opener.h"

#include <cstdio>

#include "card/hardware_backend.h"
#include "card/privileges.h"
#include "output/image_reader.h"
#include "sim/card_model.h"

namespace setup {

std::vector<uint8_t> LoadModelPicture(const std::string& path)
{
    try {
        return ScaleImage(ReadImageFile(path), sim::kVideoWidth, sim::kVideoHeight).rgb;
    } catch (const ImageError& e) {
        throw std::runtime_error(std::string("The card model's picture cannot be used: ") + e.what());
    }
}

OpenedCard::OpenedCard(const CardOptions& options, const std::string& programName, PortRight right,
                       uint16_t basePort)
    : options_(Resolve(options, basePort))
{
    const bool giveUp = right == PortRight::kAskNowThenGiveUpCapabilities;
    const auto giveUpCapabilities = [] {
        const std::string failed = card::DropAllCapabilities();
        if (!failed.empty()) throw std::runtime_error("Cannot give up the program's capabilities (" + failed + ")");
    };
    if (options_.simulated) {
        // Every capability goes before the operator's picture file is read.
        if (giveUp) giveUpCapabilities();
        auto model = std::make_unique<sim::CardModel>(basePort);
        if (!options_.simSource.empty()) model->video().SetCustomPicture(LoadModelPicture(options_.simSource));
        model->SetBusPace(options_.busPace);
        model->SetFaults(options_.faults, options_.seed);
        if (options_.faults.flakyDecoder && !options_.seedGiven)
            std::fprintf(stderr, "%s: card model: flaky decoder with seed %llu (FRAMEGRAB_SIM_SEED=%llu repeats this run)\n",
                         programName.c_str(), static_cast<unsigned long long>(options_.seed),
                         static_cast<unsigned long long>(options_.seed));
        model_ = model.get();
        card_ = std::move(model);
    } else {
        card_ = std::make_unique<card::HardwarePortBackend>(basePort);
        // Each model is its program's own; only the real card is shared.
        lock_ = std::make_unique<CardLock>(options_.lockPath, programName, basePort);
        if (giveUp || right == PortRight::kAskNowCallerGivesUp) {
            // The one use of the right: the answer is kept by the backend, which gives
            // it again when the program asks in this thread.
            card_->EnableAccess();
            if (giveUp) giveUpCapabilities();
        }
    }
    // The trace comes after the lock: a program refused the card must not empty the
    // trace of the program that holds it (both may name the same file).
    if (!options_.tracePath.empty()) trace_ = std::make_unique<card::TraceBackend>(*card_, options_.tracePath);
}

OpenedCard::~OpenedCard() = default;

}  // namespace setup
