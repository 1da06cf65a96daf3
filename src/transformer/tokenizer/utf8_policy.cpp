/*
 * Sorts bytes into valid, incomplete and invalid UTF-8 sequences and rebuilds text from them under
 * a policy. classifyUtf8Sequence judges a single position, and decodeUtf8Bytes loops over it.
 * Encoding and complete decoding both go through that loop with final set. They differ on an
 * unknown policy: encoding passes the bytes on, while complete decoding throws before it reads
 * them.
 */
#include "transformer/tokenizer/utf8_policy.hpp"

#include "transformer/tokenizer/tokenizer_error.hpp"

namespace Trelvik::Core::Quelna {
namespace {

constexpr std::string_view kReplacement{"\xEF\xBF\xBD"};

struct LeadByte {
    std::size_t length = 0;  // 0 when the byte cannot start a sequence
    // The smallest value that needs this length; E0 80 80 decodes to 0, below 0x800, and so is
    // rejected as overlong.
    std::uint32_t minimum = 0;
    std::uint32_t startValue = 0;
};

// C0 and C1 could start only overlong forms and F5 upwards only values above U+10FFFF, so they get
// length 0, as continuation bytes do.
LeadByte leadByte(std::uint8_t byte) {
    if (byte >= 0xC2 && byte <= 0xDF) {
        return {2, 0x80, byte & 0x1FU};
    }
    if (byte >= 0xE0 && byte <= 0xEF) {
        return {3, 0x800, byte & 0x0FU};
    }
    if (byte >= 0xF0 && byte <= 0xF4) {
        return {4, 0x10000, byte & 0x07U};
    }
    return {};
}

}  // namespace

Utf8Sequence classifyUtf8Sequence(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (bytes[offset] < 0x80) {
        return {Utf8Status::Valid, 1};
    }
    const LeadByte lead = leadByte(bytes[offset]);
    if (lead.length == 0) {
        return {Utf8Status::Invalid, 1};
    }
    // This test keeps the continuation loop below inside the span.
    if (bytes.size() - offset < lead.length) {
        return {Utf8Status::Incomplete, lead.length};
    }
    // E2 82 AC starts with 2, becomes 0x82 after the second byte and 0x20AC after the third.
    std::uint32_t value = lead.startValue;
    for (std::size_t i = 1; i < lead.length; ++i) {
        const std::uint8_t continuation = bytes[offset + i];
        if (continuation < 0x80 || continuation > 0xBF) {
            // Length 1 makes the caller resume at the very next byte, so in E2 41 42 both letters
            // survive.
            return {Utf8Status::Invalid, 1};
        }
        value = (value << 6) | (continuation & 0x3FU);
    }
    const bool surrogate = value > 0xD7FF && value < 0xE000;
    if (value < lead.minimum || surrogate || value > 0x10FFFF) {
        return {Utf8Status::Invalid, 1};
    }
    return {Utf8Status::Valid, lead.length};
}

std::string decodeUtf8Bytes(std::vector<std::uint8_t>& pending, InvalidUtf8Policy policy, bool final) {
    std::string text;
    text.reserve(pending.size());
    std::size_t cursor = 0;
    while (cursor < pending.size()) {
        const Utf8Sequence sequence = classifyUtf8Sequence(pending, cursor);
        if (sequence.status == Utf8Status::Valid) {
            text.append(pending.begin() + static_cast<std::ptrdiff_t>(cursor),
                        pending.begin() + static_cast<std::ptrdiff_t>(cursor + sequence.length));
            cursor += sequence.length;
            continue;
        }
        const bool incomplete = sequence.status == Utf8Status::Incomplete;
        if (incomplete && !final) {
            break;
        }
        const std::size_t end = incomplete ? pending.size() : cursor + 1;
        if (policy == InvalidUtf8Policy::Reject) {
            throw TokenizerError(TokenizerErrorCode::InvalidUtf8, "invalid or incomplete UTF-8 sequence");
        }
        if (policy == InvalidUtf8Policy::Replace) {
            text.append(kReplacement);
        } else {
            text.append(pending.begin() + static_cast<std::ptrdiff_t>(cursor),
                        pending.begin() + static_cast<std::ptrdiff_t>(end));
        }
        cursor = end;
    }
    // Erasing waits until the loop has ended, so a Reject throw above finds pending still whole.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(cursor));
    return text;
}

std::vector<std::uint8_t> applyInvalidUtf8Policy(std::string_view text, InvalidUtf8Policy policy) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (policy != InvalidUtf8Policy::Reject && policy != InvalidUtf8Policy::Replace) {
        return bytes;
    }
    const std::string decoded = decodeUtf8Bytes(bytes, policy, true);
    return {decoded.begin(), decoded.end()};
}

void checkDecodePolicy(InvalidUtf8Policy policy) {
    if (static_cast<std::uint8_t>(policy) > static_cast<std::uint8_t>(InvalidUtf8Policy::Replace)) {
        throw TokenizerError(TokenizerErrorCode::UnsupportedOption, "unknown invalid UTF-8 policy");
    }
}

std::string decodeCompleteBytes(std::vector<std::uint8_t> bytes, InvalidUtf8Policy policy) {
    checkDecodePolicy(policy);
    return decodeUtf8Bytes(bytes, policy, true);
}

}  // namespace Trelvik::Core::Quelna
