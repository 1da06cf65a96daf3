#include "app/text/printable_text.hpp"

#include <cstdint>

namespace Trelvik::Core::Orchestration {
namespace {

constexpr std::string_view kCutMarker{"..."};

bool isContinuation(std::uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 character at the start of `text` (overlong forms, surrogates
// and code points above U+10FFFF are not), or 0.
std::size_t characterLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    std::uint32_t lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    std::uint32_t point = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(byte(i))) {
            return 0;
        }
        point = point << 6 | (byte(i) & 0x3F);
    }
    const bool surrogate = point >= 0xD800 && point <= 0xDFFF;
    const bool control = point >= 0x80 && point <= 0x9F;
    if (point < lowest || point > 0x10FFFF || surrogate || control) {
        return 0;
    }
    return length;
}

std::string escaped(std::uint8_t byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0x0F]};
}

// The next piece of output for the start of `text`, and how many bytes of `text` it stands for.
std::string_view nextPiece(std::string_view text, std::string& scratch, std::size_t& consumed) {
    const auto lead = static_cast<std::uint8_t>(text[0]);
    if (lead >= 0x20 && lead < 0x7F) {
        consumed = 1;
        return text.substr(0, 1);
    }
    if (const std::size_t length = characterLength(text); length > 0) {
        consumed = length;
        return text.substr(0, length);
    }
    consumed = 1;
    scratch = escaped(lead);
    return scratch;
}

}  // namespace

std::string printableText(std::string_view text, std::size_t limit) {
    std::string out;
    std::string scratch;
    // What fits if more must be cut: the last whole piece that leaves room for the marker.
    std::size_t cutPoint = 0;
    while (!text.empty()) {
        std::size_t consumed = 0;
        const std::string_view piece = nextPiece(text, scratch, consumed);
        if (out.size() + piece.size() > limit) {
            out.resize(cutPoint);
            out += kCutMarker;
            return out;
        }
        out += piece;
        if (out.size() + kCutMarker.size() <= limit) {
            cutPoint = out.size();
        }
        text.remove_prefix(consumed);
    }
    return out;
}

}  // namespace Trelvik::Core::Orchestration
