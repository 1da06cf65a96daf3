#pragma once
// A fixed record of N bytes assembled field by field into zeroed storage, so bytes that belong to no
// field are always 0 and equal records give equal bytes. Fields are little-endian at compile-time
// offsets; a 32-bit or 64-bit float is stored as its bit pattern.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "orchestration/encoding/little_endian.hpp"

namespace Trelvik::Core::Jorv {

template <std::size_t N>
class PaddedRecord {
public:
    template <std::size_t Offset, typename T>
    void put(T value) {
        static_assert(Offset + sizeof(T) <= N, "field lies outside the record");
        store(bytes_.data() + Offset, value);
    }

    template <std::size_t Offset, typename T>
    T get() const {
        static_assert(Offset + sizeof(T) <= N, "field lies outside the record");
        return load<T>(bytes_.data() + Offset);
    }

    std::span<const std::uint8_t, N> bytes() const { return bytes_; }
    std::span<std::uint8_t, N> bytes() { return bytes_; }

private:
    template <typename T>
    static void store(std::uint8_t* at, T value) {
        static_assert(std::is_arithmetic_v<T> && (sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8));
        if constexpr (sizeof(T) == 1) {
            *at = std::bit_cast<std::uint8_t>(value);
        } else if constexpr (sizeof(T) == 4) {
            Orchestration::storeLe32(at, std::bit_cast<std::uint32_t>(value));
        } else {
            Orchestration::storeLe64(at, std::bit_cast<std::uint64_t>(value));
        }
    }

    template <typename T>
    static T load(const std::uint8_t* at) {
        static_assert(std::is_arithmetic_v<T> && (sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8));
        if constexpr (sizeof(T) == 1) {
            return std::bit_cast<T>(*at);
        } else if constexpr (sizeof(T) == 4) {
            return std::bit_cast<T>(Orchestration::loadLe32(at));
        } else {
            return std::bit_cast<T>(Orchestration::loadLe64(at));
        }
    }

    std::array<std::uint8_t, N> bytes_{};
};

}  // namespace Trelvik::Core::Jorv
