#include "jorv/kernel/portable_math_lanes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "jorv/kernel/portable_math.hpp"

namespace Trelvik::Core::Jorv {
namespace {

double fromBits(std::uint64_t bits) {
    return std::bit_cast<double>(bits);
}

// The bit patterns around every boundary the scalar functions branch on, each with its neighbours a
// few units in the last place away and with both signs, plus zeros, infinities, NaNs (quiet and
// signalling, with payloads), subnormals and the extremes.
std::vector<double> edgeValues() {
    const std::uint64_t boundaries[] = {
        0x0000000000000000ULL, 0x0000000000000001ULL, 0x000FFFFFFFFFFFFFULL, 0x0010000000000000ULL,
        0x3E30000000000000ULL, 0x3FD62E4200000000ULL, 0x3FF0A2B200000000ULL, 0x3FF0000000000000ULL,
        0x3FE0000000000000ULL, 0x3FEFFFFF00000000ULL, 0x3FF00001FFFFFFFFULL, 0x3FF6A09E667F3BCDULL,
        0x3FE6A09E667F3BCDULL, 0x40862E42FEFA39EFULL, 0xC0874910D52D3051ULL, 0xC086232BDD7ABCD2ULL,
        0x7FEFFFFFFFFFFFFFULL, 0x7FF0000000000000ULL, 0x7FF0000000000001ULL, 0x7FF8000000000000ULL,
        0x7FFFFFFFFFFFFFFFULL, 0x4330000000000000ULL, 0x4086000000000000ULL, 0xC087400000000000ULL,
    };
    std::vector<double> values;
    for (const std::uint64_t b : boundaries) {
        for (std::int64_t step = -3; step <= 3; ++step) {
            const std::uint64_t near = b + static_cast<std::uint64_t>(step);
            values.push_back(fromBits(near));
            values.push_back(fromBits(near ^ 0x8000000000000000ULL));
        }
    }
    for (int k = -1080; k <= 1030; ++k) {
        values.push_back(static_cast<double>(k) * 0.6931471805599453);
        values.push_back(static_cast<double>(k));
    }
    return values;
}

// Random bit patterns, and random values where the kernels call the functions: decays and hazards
// (exp of [-750, 750]), uniform draws (log of (0, 1]).
std::vector<double> randomValues(std::size_t count) {
    std::mt19937_64 random(4242);
    std::uniform_real_distribution<double> exponent(-750.0, 750.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> values;
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(fromBits(random()));
        values.push_back(exponent(random));
        values.push_back(unit(random));
        values.push_back(-unit(random) * 1e-6);
    }
    return values;
}

// Long runs of one kind of argument, so that whole vectors hold nothing else: the decays and hazards
// exp takes, up to the edge of its ordinary range, the uniform draws log takes, positive subnormals,
// which log scales first, and numbers just around a power of two, which log takes apart.
std::vector<double> argumentRuns(std::size_t count) {
    std::mt19937_64 random(77);
    std::uniform_real_distribution<double> exponent(-700.0, 700.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<std::uint64_t> subnormal(1, 0x000FFFFFFFFFFFFFULL);
    std::vector<double> values;
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(exponent(random));
    }
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(unit(random));
    }
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(fromBits(subnormal(random)));
    }
    const std::uint64_t highMantissas[] = {0x000FFFFEULL, 0x000FFFFFULL, 0, 1};
    std::uniform_int_distribution<std::uint64_t> exponentBits(0x3C0, 0x43F);
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(
            fromBits(exponentBits(random) << 52 | highMantissas[i % 4] << 32 | (random() & 0xFFFFFFFFULL)));
    }
    return values;
}

struct LaneFunction {
    const char* name;
    double (*scalar)(double);
    void (*lanes)(LanePath, std::span<const double>, std::span<double>);
};

const LaneFunction kFunctions[] = {
    {"exp", portableExp, portableExpLanes},
    {"log", portableLog, portableLogLanes},
};

// Every path this CPU runs, each function, whole vectors and every ragged tail: each lane bit for bit
// the scalar result, NaNs included.
TEST(PortableMathLanes, EveryPathGivesTheScalarBitsInEveryLane) {
    std::vector<double> inputs = edgeValues();
    const std::vector<double> random = randomValues(250'000);
    inputs.insert(inputs.end(), random.begin(), random.end());
    const std::vector<double> runs = argumentRuns(50'000);
    inputs.insert(inputs.end(), runs.begin(), runs.end());
    int paths = 0;
    for (const LanePath path : {LanePath::Scalar, LanePath::Avx2, LanePath::Avx512}) {
        if (!lanePathRuns(path)) {
            continue;
        }
        ++paths;
        for (const LaneFunction& f : kFunctions) {
            std::vector<double> out(inputs.size());
            f.lanes(path, inputs, out);
            std::size_t mismatches = 0;
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                if (std::bit_cast<std::uint64_t>(out[i]) != std::bit_cast<std::uint64_t>(f.scalar(inputs[i]))) {
                    ADD_FAILURE() << f.name << " path " << static_cast<int>(path) << " input bits 0x" << std::hex
                                  << std::bit_cast<std::uint64_t>(inputs[i]);
                    if (++mismatches == 10) {
                        break;
                    }
                }
            }
            for (std::size_t n = 0; n <= 17; ++n) {
                const std::span<const double> head(inputs.data() + 1000, n);
                std::vector<double> part(n, -1.0);
                f.lanes(path, head, part);
                for (std::size_t i = 0; i < n; ++i) {
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(part[i]), std::bit_cast<std::uint64_t>(out[1000 + i]))
                        << f.name << " tail of " << n;
                }
            }
        }
    }
    EXPECT_GE(paths, 1);
    EXPECT_TRUE(lanePathRuns(widestLanePath()));
}

TEST(PortableMathLanes, RefusesMismatchedSpansAndPathsThisCpuLacks) {
    std::vector<double> in(5);
    std::vector<double> out(4);
    EXPECT_THROW(portableExpLanes(LanePath::Scalar, in, out), std::invalid_argument);
    for (const LanePath path : {LanePath::Avx2, LanePath::Avx512}) {
        if (!lanePathRuns(path)) {
            EXPECT_THROW(portableLogLanes(path, out, out), std::invalid_argument);
        }
    }
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
