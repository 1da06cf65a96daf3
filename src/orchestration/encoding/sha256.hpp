#pragma once
// SHA-256 (FIPS 180-4), as the 64 lowercase hexadecimal characters that manifests, run files and
// reports carry. Digests are compared as text, so the lowercase form is part of the contract. Uses the
// CPU's SHA extensions when it has them; the result does not depend on it.
//
// sha256() digests a whole byte sequence; Sha256Hasher takes the bytes in pieces, for files hashed as
// they are read, and gives the same digest as sha256() of all the pieces joined.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "orchestration/encoding/sha256_compress.hpp"

namespace Trelvik::Core::Orchestration {

std::string sha256(std::span<const std::uint8_t> bytes);
std::string sha256(std::string_view text);

class Sha256Hasher {
public:
    // With the compression sha256() uses.
    Sha256Hasher();
    explicit Sha256Hasher(Sha256CompressFn compress);

    void update(std::span<const std::uint8_t> bytes);

    // The digest of every byte given so far. The hasher is spent afterwards: only destroy it.
    std::string finish();

private:
    static constexpr std::size_t kBlockSize = 64;

    Sha256CompressFn compress_;
    Sha256State state_;
    std::uint8_t pending_[kBlockSize] = {};  // the start of a block not yet complete
    std::size_t pendingSize_ = 0;
    std::uint64_t length_ = 0;  // bytes given so far
};

}  // namespace Trelvik::Core::Orchestration
