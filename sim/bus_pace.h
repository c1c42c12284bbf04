#pragma once
// The pace of the card's ISA bus, for a model that should feel like the real card: a
// byte access takes about a microsecond, and a 32-bit read about 1.5 us, since the bus
// splits it into two 16-bit cycles. A read-out (205,200 reads) then takes about 0.31 s.
//
// Each access is charged to a running bus clock and the caller waits, spinning on the
// monotonic clock, until that clock is due: a sleep per access would be far too
// coarse. Time the program spends between accesses is not owed twice: once the bus
// clock lags the present by more than an access, it starts again from the present.

#include <cstdint>

namespace sim {

enum class BusPace { Fast, Isa };

constexpr int64_t kIsaByteAccessNs = 1000;
constexpr int64_t kIsaDWordReadNs = 1500;

class BusPacer {
public:
    void SetPace(BusPace pace)
    {
        isa_ = pace == BusPace::Isa;
        due_ = 0;
    }
    bool isa() const { return isa_; }

    void Charge(int64_t ns)
    {
        if (isa_) Wait(ns);
    }

private:
    void Wait(int64_t ns);

    bool isa_ = false;
    int64_t due_ = 0;  // monotonic ns at which the accesses charged so far are done
};

}  // namespace sim
