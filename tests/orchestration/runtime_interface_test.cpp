/*
 * Exercises the checkpoint and restoreCheckpoint behaviour that a runtime inherits when it
 * overrides only snapshot and restore, both for its own checkpoint and for one of an unrelated
 * type.
 */
#include "orchestration/runtime_interface.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Trelvik::Core::Runtime {
namespace {

// A runtime whose whole state is one counter, so restores are easy to see.
class CounterRuntime : public IRuntime {
public:
    std::uint8_t value = 0;

    void advance(std::int64_t) override { ++value; }
    void writeInput(const std::string&, std::span<const float>, std::int64_t) override {}
    void readOutput(const std::string&, std::span<float>) override {}
    std::vector<std::uint8_t> snapshot() const override { return {value}; }
    void restore(std::span<const std::uint8_t> bytes) override {
        // The size is checked before value is written, so a refused restore leaves the counter as
        // it was.
        if (bytes.size() != 1) {
            throw std::invalid_argument("bad counter snapshot");
        }
        value = bytes[0];
    }
    std::uint64_t capabilities() const override { return 0; }
    const RuntimeClock& clock() const override { return clock_; }

private:
    RuntimeClock clock_;
};

// Shares only the base type with what checkpoint() returns, which is all a restore needs to tell
// it apart.
class ForeignCheckpoint : public RuntimeCheckpoint {};

TEST(RuntimeInterface, DefaultCheckpointRestoresTheSnapshot) {
    CounterRuntime runtime;
    runtime.value = 7;
    const auto checkpoint = runtime.checkpoint();
    ASSERT_NE(checkpoint, nullptr);
    // Two advances take the counter from 7 to 9, so a final 7 can only come from the restore.
    runtime.advance(1);
    runtime.advance(2);
    runtime.restoreCheckpoint(*checkpoint);
    EXPECT_EQ(runtime.value, 7);
}

TEST(RuntimeInterface, DefaultRestoreRefusesAForeignCheckpoint) {
    CounterRuntime runtime;
    runtime.value = 3;
    try {
        runtime.restoreCheckpoint(ForeignCheckpoint{});
        FAIL() << "foreign checkpoint accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "runtime checkpoint belongs to another backend");
    }
    // The refusal has to happen before any state is touched.
    EXPECT_EQ(runtime.value, 3);
}

}  // namespace
}  // namespace Trelvik::Core::Runtime
