/*
 * Decides whether an id is a chat control id and renders a 64-bit hash as fixed-width hexadecimal
 * text.
 */
#include "transformer/tokenizer/tokenizer_descriptor.hpp"

#include <array>

namespace Trelvik::Core::Quelna {

bool TokenizerDescriptor::isChatControl(std::uint32_t id) const noexcept {
    if (id == kAbsentTokenId) {
        return false;
    }
    for (const std::uint32_t control : std::array{user, assistant, system, eot, rag, search, result}) {
        if (id == control) {
            return true;
        }
    }
    // The subtraction cannot wrap once reservedFirst <= id holds: first 100 and count 4 match 100
    // to 103.
    return reservedFirst != kAbsentTokenId && reservedFirst <= id && id - reservedFirst < reservedCount;
}

std::string formatTokenizerHash(std::uint64_t hash) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (std::size_t i = 16; i-- > 0; hash >>= 4) {
        text[i] = kDigits[hash & 0x0F];
    }
    return text;
}

}  // namespace Trelvik::Core::Quelna
