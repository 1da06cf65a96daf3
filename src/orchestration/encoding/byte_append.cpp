/*
 * Turns bytes into lowercase hex through one digit loop, which the string functions reach by
 * sizing the text first and then writing into it.
 */
#include "orchestration/encoding/byte_append.hpp"

namespace Trelvik::Core::Orchestration {

std::string toLowerHex(std::span<const std::uint8_t> bytes) {
    std::string text;
    appendLowerHex(text, bytes);
    return text;
}

// Digits computed rather than looked up, so the compiler can turn the loop into vector code.
void appendBytes(HexWriter& out, std::span<const std::uint8_t> bytes) {
    const auto digit = [](std::uint8_t nibble) {
        // For nibble 11 the offset is 'a' - 10 = 87, giving 98, which is 'b'.
        return static_cast<char>(nibble + (nibble < 10 ? '0' : 'a' - 10));
    };
    char* hex = out.at;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        hex[2 * i] = digit(static_cast<std::uint8_t>(bytes[i] >> 4));
        hex[2 * i + 1] = digit(static_cast<std::uint8_t>(bytes[i] & 0x0F));
    }
    out.at += 2 * bytes.size();
}

void appendLowerHex(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t start = out.size();
    out.resize(start + 2 * bytes.size());
    // The pointer is taken after the resize, which may move the characters.
    HexWriter writer{out.data() + start};
    appendBytes(writer, bytes);
}

}  // namespace Trelvik::Core::Orchestration
