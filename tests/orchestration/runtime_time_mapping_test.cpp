/*
 * Runs a table of mappings through mapModelTime and checks either the runtime time or the exact
 * error. A time maps as (modelTime - modelOrigin) * numerator / denominator + runtimeOrigin, and
 * the division must leave no remainder. Each row carries its expected outcome, and the single test
 * loop picks the check that fits it.
 */
#include "orchestration/runtime_time_mapping.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace Trelvik::Core::Orchestration {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMaxU = std::numeric_limits<std::uint64_t>::max();

// The two failures stand for std::invalid_argument and std::overflow_error. An exception of
// another type escapes the handler and fails the test.
enum class Outcome { Maps, InvalidArgument, Overflow };

struct MappingCase {
    const char* name;
    // For example, {100, 7, 3, 2} takes 104 to (104 - 100) * 3 / 2 + 7 = 13.
    RuntimeTimeMapping mapping;  // modelOrigin, runtimeOrigin, numerator, denominator
    std::int64_t modelTime;
    Outcome outcome;
    std::int64_t runtimeTime;  // when it maps
    const char* message;       // when it does not
};

// The limit rows sit right at the edges: (kMax - 1) * 2 passes INT64 but still fits in 64 unsigned
// bits, kMaxU * 2 does not, and (kMax / 2 + 1) * 2 is exactly one more than kMax.
const MappingCase kCases[] = {
    {"identity", {0, 0, 1, 1}, 1234, Outcome::Maps, 1234, ""},
    {"microsecond grid", {0, 0, 1, 1000}, 2000, Outcome::Maps, 2, ""},
    {"off the microsecond grid",
     {0, 0, 1, 1000},
     1500,
     Outcome::InvalidArgument,
     0,
     "model time is off the declared runtime clock grid"},
    {"origins shift both clocks", {100, 7, 3, 2}, 104, Outcome::Maps, 13, ""},
    {"at the model origin", {100, 7, 3, 2}, 100, Outcome::Maps, 7, ""},
    {"one before the model origin",
     {100, 7, 1, 1},
     99,
     Outcome::InvalidArgument,
     0,
     "time precedes mapping origin"},
    {"zero numerator",
     {0, 0, 0, 1},
     0,
     Outcome::InvalidArgument,
     0,
     "time mapping ratio/origins must be non-negative"},
    {"zero denominator",
     {0, 0, 1, 0},
     0,
     Outcome::InvalidArgument,
     0,
     "time mapping ratio/origins must be non-negative"},
    {"negative model origin",
     {-1, 0, 1, 1},
     0,
     Outcome::InvalidArgument,
     0,
     "time mapping ratio/origins must be non-negative"},
    {"negative runtime origin",
     {0, -1, 1, 1},
     0,
     Outcome::InvalidArgument,
     0,
     "time mapping ratio/origins must be non-negative"},
    // The product may exceed INT64 as long as the quotient fits.
    {"large product, small quotient", {0, 0, 2, 4}, kMax - 1, Outcome::Maps, (kMax - 1) / 2, ""},
    {"product at the unsigned limit", {0, 0, kMaxU, kMaxU}, 1, Outcome::Maps, 1, ""},
    {"product overflows",
     {0, 0, kMaxU, kMaxU},
     2,
     Outcome::Overflow,
     0,
     "time mapping multiplication overflow"},
    {"quotient reaches INT64 max", {0, 1, 1, 1}, kMax - 1, Outcome::Maps, kMax, ""},
    {"quotient past INT64 max", {0, 1, 1, 1}, kMax, Outcome::Overflow, 0, "mapped runtime time overflow"},
    {"doubling past INT64 max",
     {0, 0, 2, 1},
     kMax / 2 + 1,
     Outcome::Overflow,
     0,
     "mapped runtime time overflow"},
};

TEST(RuntimeTimeMapping, MapsOntoTheGridOrRefuses) {
    for (const MappingCase& c : kCases) {
        // All rows share the same few assertions, so the name is what tells which row failed.
        SCOPED_TRACE(c.name);
        switch (c.outcome) {
            case Outcome::Maps:
                EXPECT_EQ(mapModelTime(c.mapping, c.modelTime), c.runtimeTime);
                break;
            case Outcome::InvalidArgument:
                try {
                    mapModelTime(c.mapping, c.modelTime);
                    // ADD_FAILURE lets the loop go on to the remaining rows, where FAIL would
                    // return from the test.
                    ADD_FAILURE() << "mapped";
                } catch (const std::invalid_argument& error) {
                    EXPECT_EQ(std::string(error.what()), c.message);
                }
                break;
            case Outcome::Overflow:
                try {
                    mapModelTime(c.mapping, c.modelTime);
                    ADD_FAILURE() << "mapped";
                } catch (const std::overflow_error& error) {
                    EXPECT_EQ(std::string(error.what()), c.message);
                }
                break;
        }
    }
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
