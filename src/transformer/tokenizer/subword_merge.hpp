#pragma once
// One merge of the subword tokenizer: merge k joins the tokens left and right into id 256 + k.

#include <cstdint>
#include <vector>

namespace Trelvik::Core::Quelna {

struct SubwordMerge {
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    std::vector<std::uint8_t> bytes;  // the bytes of left followed by those of right

    bool operator==(const SubwordMerge&) const = default;
};

inline constexpr std::uint64_t mergePairKey(std::uint32_t left, std::uint32_t right) noexcept {
    return (static_cast<std::uint64_t>(left) << 32) | right;
}

}  // namespace Trelvik::Core::Quelna
