#include "capture/card.h"

namespace capture {

Card::Card(const OpenRequest& request) : basePort_(request.basePort), rightAdvice_(request.rightAdvice)
{
    try {
        setup::CardOptions options = request.options;
        opened_ = std::make_unique<setup::OpenedCard>(setup::WithEnvironment(options), request.programName,
                                                      request.right, request.basePort);
    } catch (const setup::OptionError& e) {
        throw OpenError(Refusal::kOption, e.what());
    } catch (const setup::CardInUse& e) {
        throw OpenError(Refusal::kInUse, e.what());
    } catch (const std::exception& e) {
        throw OpenError(Refusal::kOther, e.what());
    }
    ownBus_ = std::make_unique<card::Bus>();
    ownBus_->backend = &opened_->Backend();
    bus_ = ownBus_.get();
}

Card::Card(card::Bus& borrowed) : bus_(&borrowed) {}

Card::~Card() = default;

std::string Card::RefusalText(const std::string& reason) const
{
    std::string text = PortAccessRefusedText(reason, basePort_);
    if (!rightAdvice_.empty()) text += ". " + rightAdvice_;
    return text;
}

uint8_t Card::StartUp(bool requirePresent)
{
    const std::string refusal = EnablePortAccess();
    if (!refusal.empty()) throw OpenError(Refusal::kNoRight, RefusalText(refusal), refusal);
    const uint8_t status = StartCardAtBasePort(basePort_);
    if (requirePresent && !IsCardStatus(status)) throw OpenError(Refusal::kNoCard, NoCardText(status, basePort_));
    return status;
}

}  // namespace capture
