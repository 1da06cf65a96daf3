#pragma once
// The check every blob reader must pass: each proper prefix of a valid blob is refused and leaves the
// object as it was. `load`(prefix) -> bool tries one prefix; `state`() returns a comparable image of the
// object (its saved blob, for example).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace Trelvik::Core::Testing {

template <typename Load, typename State>
void expectEveryPrefixRefused(std::span<const std::uint8_t> blob, Load load, State state) {
    const auto before = state();
    for (std::size_t length = 0; length < blob.size(); ++length) {
        EXPECT_FALSE(load(blob.first(length))) << "prefix of " << length << " bytes";
        EXPECT_EQ(state(), before) << "prefix of " << length << " bytes";
    }
}

}  // namespace Trelvik::Core::Testing
