/*
 * Writes each byte as two lowercase hexadecimal digits into a string sized beforehand, so 0x0A
 * becomes "0a" and empty input gives empty text.
 */
#include "orchestration/byte_append.hpp"

namespace Trelvik::Core::Orchestration {

std::string toLowerHex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace Trelvik::Core::Orchestration
