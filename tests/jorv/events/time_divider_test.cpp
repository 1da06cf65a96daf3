#include "jorv/events/time_divider.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace Trelvik::Core::Jorv {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Quotients near every multiple boundary and at the ends of the range, for divisors that are powers of
// two, one off them, primes and the largest; then random pairs over the whole range.
TEST(TimeDivider, AgreesWithIntegerDivision) {
    const std::vector<std::int64_t> divisors = {
        1, 2, 3, 7, 1000, 1'000'000, 999'999'937, (std::int64_t{1} << 32) - 1, (std::int64_t{1} << 32) + 1,
        std::int64_t{1} << 40, (std::int64_t{1} << 62) + 1, std::int64_t{1} << 62, kMax - 1, kMax};
    for (const std::int64_t d : divisors) {
        const TimeDivider divider(d);
        std::vector<std::int64_t> times = {0, 1, d - 1, d, kMax, kMax - 1, kMax - d, -1, -d, kMin, kMin + 1};
        for (const std::int64_t k : {std::int64_t{2}, std::int64_t{3}, std::int64_t{1000}, kMax / d}) {
            if (k <= kMax / d) {
                times.push_back(k * d - 1);
                times.push_back(k * d);
                times.push_back(k * d == kMax ? kMax : k * d + 1);
            }
        }
        for (const std::int64_t t : times) {
            ASSERT_EQ(divider.divide(t), t / d) << t << " / " << d;
        }
    }
    std::mt19937_64 random(5);
    for (int i = 0; i < 200'000; ++i) {
        const auto d = static_cast<std::int64_t>(random() >> (1 + random() % 63));
        const auto t = static_cast<std::int64_t>(random() >> (1 + random() % 8));
        if (d > 0) {
            ASSERT_EQ(TimeDivider(d).divide(t), t / d) << t << " / " << d;
        }
    }
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
