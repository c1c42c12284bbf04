#include "capture/card.h"

#include <unistd.h>

#include <cstdio>

#include "card/hardware_backend.h"
#include "card/privileges.h"
#include "output/image_reader.h"
#include "sim/card_model.h"

namespace capture {

namespace {

// The picture file for the model's first input, scaled to the frame: RGB bytes.
std::vector<uint8_t> LoadModelPicture(const std::string& path)
{
    try {
        return ScaleImage(ReadImageFile(path), sim::kVideoWidth, sim::kVideoHeight).rgb;
    } catch (const ImageError& e) {
        throw std::runtime_error(std::string("The card model's picture cannot be used: ") + e.what());
    }
}

void GiveUpCapabilities()
{
    const std::string failed = card::DropAllCapabilities();
    if (!failed.empty()) throw std::runtime_error("Cannot give up the program's capabilities (" + failed + ")");
}

}  // namespace

Card::Card(const OpenRequest& request)
    : basePort_(request.basePort), rightAdvice_(request.rightAdvice), withoutCardAdvice_(request.withoutCardAdvice)
{
    try {
        Open(request);
    } catch (const setup::OptionError& e) {
        throw OpenError(Refusal::kOption, e.what());
    } catch (const setup::CardInUse& e) {
        throw OpenError(Refusal::kInUse, e.what());
    } catch (const OpenError&) {
        throw;
    } catch (const std::exception& e) {
        throw OpenError(Refusal::kOther, e.what());
    }
}

void Card::Open(const OpenRequest& request)
{
    options_ = setup::Resolve(setup::WithEnvironment(request.options), request.basePort);
    const bool giveUp = request.right == PortRight::kAskNowThenGiveUpCapabilities;
    if (options_.simulated) {
        // Every capability goes before the operator's picture file is read.
        if (giveUp) GiveUpCapabilities();
        auto model = std::make_unique<sim::CardModel>(request.basePort);
        if (!options_.simSource.empty()) model->video().SetCustomPicture(LoadModelPicture(options_.simSource));
        model->video().SetMotionTrigger(options_.simMotion);
        model->SetBusPace(options_.busPace);
        model->SetFaults(options_.faults, options_.seed);
        if (options_.faults.flakyDecoder && !options_.seedGiven)
            std::fprintf(stderr, "%s: card model: flaky decoder with seed %llu (FRAMEGRAB_SIM_SEED=%llu repeats this run)\n",
                         request.programName.c_str(), static_cast<unsigned long long>(options_.seed),
                         static_cast<unsigned long long>(options_.seed));
        model_ = model.get();
        backend_ = std::move(model);
    } else {
        backend_ = std::make_unique<card::HardwarePortBackend>(request.basePort);
        // Each model is its program's own; only the real card is shared.
        lock_ = std::make_unique<setup::CardLock>(options_.lockPath, request.programName, request.basePort);
        if (request.right != PortRight::kAskInThread) {
            // The one use of the right: the answer is kept by the backend, which gives
            // it again when the program asks in this thread.
            backend_->EnableAccess();
            if (giveUp) GiveUpCapabilities();
        }
    }
    // The trace comes after the lock: a program refused the card must not empty the
    // trace of the program that holds it (both may name the same file).
    if (!options_.tracePath.empty()) trace_ = std::make_unique<card::TraceBackend>(*backend_, options_.tracePath);
    bus_.backend = trace_ ? static_cast<card::PortBackend*>(trace_.get()) : backend_.get();
}

Card::Card() = default;

Card::Card(card::PortBackend& backend) { bus_.backend = &backend; }

Card::~Card() = default;

std::string Card::RefusalText(const std::string& reason) const
{
    std::string text = PortAccessRefusedText(reason, basePort_);
    const std::string advice =
        PortRightAdvice(bus_.backend ? bus_.backend->RefusalError() : 0, geteuid() == 0, rightAdvice_, withoutCardAdvice_);
    if (!advice.empty()) text += ". " + advice;
    return text;
}

uint8_t Card::StartUp(bool requirePresent)
{
    const std::string refusal = EnablePortAccess(bus_);
    if (!refusal.empty()) throw OpenError(Refusal::kNoRight, RefusalText(refusal), refusal);
    const uint8_t status = StartCardAtBasePort(bus_, basePort_);
    if (requirePresent && !IsCardStatus(status)) throw OpenError(Refusal::kNoCard, NoCardText(status, basePort_));
    return status;
}

}  // namespace capture
