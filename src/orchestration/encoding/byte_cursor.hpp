#pragma once
// A read position over a borrowed byte span, taking little-endian values out of it. Every read either
// succeeds and moves past the value, or fails and leaves both the position and the output unchanged;
// the position never passes the end. The span's bytes must outlive the cursor.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "orchestration/encoding/little_endian.hpp"

namespace Trelvik::Core::Orchestration {

class ByteCursor {
public:
    explicit ByteCursor(std::span<const std::uint8_t> bytes, std::size_t position = 0) noexcept
        : bytes_(bytes), position_(std::min(position, bytes.size())) {}

    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    std::size_t position() const noexcept { return position_; }
    std::size_t remaining() const noexcept { return bytes_.size() - position_; }
    bool atEnd() const noexcept { return position_ == bytes_.size(); }

    bool readU8(std::uint8_t& out) noexcept {
        if (remaining() < 1) {
            return false;
        }
        out = bytes_[position_++];
        return true;
    }

    bool readLe32(std::uint32_t& out) noexcept {
        if (remaining() < 4) {
            return false;
        }
        out = loadLe32(bytes_.data() + position_);
        position_ += 4;
        return true;
    }

    bool readLe64(std::uint64_t& out) noexcept {
        if (remaining() < 8) {
            return false;
        }
        out = loadLe64(bytes_.data() + position_);
        position_ += 8;
        return true;
    }

    // A view of the next `count` bytes, which stay owned by the span's owner.
    bool readBytes(std::size_t count, std::span<const std::uint8_t>& out) noexcept {
        if (remaining() < count) {
            return false;
        }
        out = bytes_.subspan(position_, count);
        position_ += count;
        return true;
    }

    // Moves past `expected` only when the next bytes equal it (a format's magic, for example).
    bool readExpected(std::string_view expected) noexcept {
        if (remaining() < expected.size() ||
            !std::equal(expected.begin(), expected.end(),
                        bytes_.begin() + static_cast<std::ptrdiff_t>(position_),
                        [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
            return false;
        }
        position_ += expected.size();
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_;
};

}  // namespace Trelvik::Core::Orchestration
