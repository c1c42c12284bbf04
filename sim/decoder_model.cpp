/*
 * Decodes I2C traffic from line levels alone. SetMasterLines compares each new pair of levels with
 * the last: an SDA change under a high clock is a start or stop, a clock edge goes to
 * OnRisingEdge, which samples, or OnFallingEdge, which advances the state and drives SDA. Finished
 * bytes pass through ByteReceived, and LoadByteToSend supplies those read out. A start leaves
 * pointer_ alone, so a read after a repeated start begins at the register just addressed.
 */
#include "sim/decoder_model.h"

namespace sim {

DecoderModel::DecoderModel() { Reset(); }

void DecoderModel::Reset()
{
    registers_.fill(0);
    // The chip wakes up on the first composite input with a natural picture.
    registers_[0x02] = 0xC0;
    registers_[0x0A] = 0x80;
    registers_[0x0B] = 0x47;
    registers_[0x0C] = 0x40;
    state_ = State::Idle;
    deviceSda_ = true;
    pointer_ = 0;
}

uint8_t DecoderModel::Register(uint8_t subAddress) const
{
    if (subAddress == kStatusRegister) return statusSource_ ? statusSource_() : 0;
    return subAddress < kRegisterCount ? registers_[subAddress] : 0;
}

void DecoderModel::SetRegister(uint8_t subAddress, uint8_t value)
{
    if (subAddress < kRegisterCount && subAddress != kStatusRegister)
        registers_[subAddress] = value;
}

void DecoderModel::SetMasterLines(bool sda, bool scl)
{
    const bool oldScl = scl_;
    // Taken before either line moves, so that the master's change can be told from the old bus
    // level.
    const bool oldBusSda = BusSda();

    scl_ = scl;
    if (oldScl && !scl_) OnFallingEdge();  // may change what the decoder drives
    masterSda_ = sda;
    const bool busSda = BusSda();

    if (oldScl && scl_ && oldBusSda != busSda) {
        deviceSda_ = true;
        if (!busSda) {  // start (or repeated start)
            state_ = State::Receive;
            role_ = Role::Address;
            shift_ = 0;
            bits_ = 0;
        } else {  // stop
            state_ = State::Idle;
        }
        return;
    }
    if (!oldScl && scl_) OnRisingEdge();
}

void DecoderModel::OnRisingEdge()
{
    switch (state_) {
    case State::Receive:
        shift_ = static_cast<uint8_t>((shift_ << 1) | (BusSda() ? 1 : 0));
        ++bits_;
        break;
    case State::MasterAck:
        masterAcked_ = !BusSda();
        break;
    default:
        break;
    }
}

void DecoderModel::OnFallingEdge()
{
    switch (state_) {
    case State::Receive:
        // The fall right after a start comes with bits_ at 0 and is passed over.
        if (bits_ == 8) ByteReceived();
        break;
    case State::Ack:
        deviceSda_ = true;
        if (reading_) {
            LoadByteToSend();
        } else {
            state_ = State::Receive;
            shift_ = 0;
            bits_ = 0;
        }
        break;
    case State::Transmit:
        // Bit 7 is already out, so the first fall leaves bits_ at 7 and drives bit 6.
        if (--bits_ > 0) {
            deviceSda_ = ((shift_ >> (bits_ - 1)) & 1) != 0;
        } else {
            deviceSda_ = true;  // let the master answer through the ninth clock
            state_ = State::MasterAck;
        }
        break;
    case State::MasterAck:
        if (masterAcked_) {
            LoadByteToSend();
        } else {
            state_ = State::Idle;
        }
        break;
    case State::Idle:
        break;
    }
}

void DecoderModel::ByteReceived()
{
    // A byte whose acknowledge is withheld is not acted on either: no register or pointer changes.
    if (ackDropper_ && ackDropper_()) {
        state_ = State::Idle;
        return;
    }
    switch (role_) {
    case Role::Address:
        if ((shift_ >> 1) != kAddress) {  // not ours: stay off the bus until next start
            state_ = State::Idle;
            return;
        }
        reading_ = (shift_ & 1) != 0;
        role_ = Role::SubAddress;
        break;
    case Role::SubAddress:
        pointer_ = shift_;
        role_ = Role::Data;
        break;
    case Role::Data:
        SetRegister(pointer_, shift_);
        // Successive data bytes fill successive registers; past 0x1F SetRegister drops them.
        ++pointer_;
        break;
    }
    deviceSda_ = false;
    state_ = State::Ack;
}

void DecoderModel::LoadByteToSend()
{
    shift_ = Register(pointer_);
    ++pointer_;
    bits_ = 8;
    deviceSda_ = (shift_ & 0x80) != 0;
    state_ = State::Transmit;
}

}  // namespace sim
