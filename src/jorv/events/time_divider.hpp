#pragma once
// Division of model times by one fixed positive duration through a multiply and a shift, exact for
// every non-negative time (negative ones take the plain division): the event store divides every
// event's time by d_min, and a 64-bit division costs several times a multiply on the hot path.
//
// With l = ceil(log2 d) and m = ceil(2^(63 + l) / d), m x d lies in [2^(63 + l), 2^(63 + l) + 2^l],
// which makes floor(n x m / 2^(63 + l)) = floor(n / d) for all 0 <= n < 2^63; m always fits 64 bits.

#include <bit>
#include <cstdint>

namespace Trelvik::Core::Jorv {

class TimeDivider {
    __extension__ using Wide = unsigned __int128;

public:
    // divisor > 0.
    explicit TimeDivider(std::int64_t divisor)
        : divisor_(divisor),
          shift_(63 + static_cast<int>(std::bit_width(static_cast<std::uint64_t>(divisor) - 1))),
          multiplier_(static_cast<std::uint64_t>(((static_cast<Wide>(1) << shift_) - 1) /
                                                     static_cast<std::uint64_t>(divisor) +
                                                 1)) {}

    std::int64_t divide(std::int64_t time) const {
        if (time < 0) {
            return time / divisor_;
        }
        // Every divisor but 1 shifts by 64 or more: the high word of the product, shifted by the rest,
        // spares the compiler's general 128-bit shift.
        if (divisor_ == 1) {
            return time;
        }
        const Wide product = static_cast<Wide>(static_cast<std::uint64_t>(time)) * multiplier_;
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(product >> 64) >> (shift_ - 64));
    }

private:
    std::int64_t divisor_;
    int shift_;
    std::uint64_t multiplier_;
};

}  // namespace Trelvik::Core::Jorv
