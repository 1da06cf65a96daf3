#pragma once
// What identifies a tokenizer: its name, vocabulary, special ids and hash text. The hash text is the
// tokenizer's identity across files (a model file binds to it, every encoding carries it): 16
// lower-case hexadecimal digits of stableHash64 over the tokenizer's canonical text or file.

#include <cstdint>
#include <string>

namespace Trelvik::Core::Quelna {

// An id field holding this value names no token.
inline constexpr std::uint32_t kAbsentTokenId = 0xFFFFFFFFU;

struct TokenizerDescriptor {
    std::string name;              // "byte", "bpe", or "chat-v2/" / "chat-v3/" + the base's name
    std::uint32_t format = 0;      // 1 byte tokenizer, 2 subword tokenizer; a chat tokenizer keeps its base's
    std::uint32_t vocabulary = 0;  // ids run from 0 to vocabulary - 1
    std::uint32_t bos = kAbsentTokenId;
    std::uint32_t eos = kAbsentTokenId;
    std::string hash;
    // Chat control ids; only a chat tokenizer sets them. result is the runtime-only marker's id.
    std::uint32_t user = kAbsentTokenId;
    std::uint32_t assistant = kAbsentTokenId;
    std::uint32_t system = kAbsentTokenId;
    std::uint32_t eot = kAbsentTokenId;
    std::uint32_t rag = kAbsentTokenId;
    std::uint32_t search = kAbsentTokenId;
    std::uint32_t result = kAbsentTokenId;
    std::uint32_t reservedFirst = kAbsentTokenId;
    std::uint32_t reservedCount = 0;

    // True for the seven named chat ids and the reserved range; never for kAbsentTokenId.
    bool isChatControl(std::uint32_t id) const noexcept;

    bool operator==(const TokenizerDescriptor&) const = default;
};

// Exactly 16 lower-case hexadecimal digits, most significant first.
std::string formatTokenizerHash(std::uint64_t hash);

}  // namespace Trelvik::Core::Quelna
