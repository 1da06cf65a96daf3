/*
 * Checks that inputStreamPath hands back the value of --input-stream as a path, without
 * normalising it, and nullopt when the option was not given.
 */
#include "app/user_system.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace Trelvik::Core::Orchestration {
namespace {

using Runtime::Cli::Parsed;

Parsed commandLine(Parsed::Entries entries) {
    return Parsed(std::move(entries));
}

TEST(InputStreamPath, IsTheOptionValueUnchangedOrNothing) {
    EXPECT_EQ(inputStreamPath(commandLine({{"--system", {"s.quelna"}}})), std::nullopt);
    EXPECT_EQ(inputStreamPath(commandLine({{"--input-stream", {"in/../records.jsonl"}}})),
              std::filesystem::path("in/../records.jsonl"));
    // Two values are refused with logic_error instead of one being picked silently.
    EXPECT_THROW(inputStreamPath(commandLine({{"--input-stream", {"a.jsonl", "b.jsonl"}}})),
                 std::logic_error);
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
