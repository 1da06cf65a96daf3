#pragma once
// A stable sort of records by the low `bits` bits of an unsigned 64-bit key, eight bits per pass (up to
// twelve in one, for many records), in time linear in their number. Few records are cheaper to sort by comparison.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace Trelvik::Core::Jorv {

inline constexpr std::size_t kFewSortKeys = 64;
inline constexpr int kWidestDigit = 12;

// keyOf(record) -> std::uint64_t; `scratch` is working storage, kept by the caller to spare allocations.
template <typename Record, typename KeyOf>
void radixSortByKey(std::vector<Record>& records, std::vector<Record>& scratch, int bits, KeyOf keyOf) {
    if (records.size() <= kFewSortKeys) {
        std::stable_sort(records.begin(), records.end(),
                         [&](const Record& a, const Record& b) { return keyOf(a) < keyOf(b); });
        return;
    }
    scratch.resize(records.size());
    // Keys of a few more bits than a byte, among enough records, take one pass with a wider table:
    // clearing and summing it costs less than a second pass over the records.
    if (bits > 8 && bits <= kWidestDigit && (std::size_t{1} << bits) <= 4 * records.size() &&
        records.size() <= std::numeric_limits<std::uint32_t>::max()) {
        std::array<std::uint32_t, (std::size_t{1} << kWidestDigit) + 1> starts{};
        const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
        for (const Record& record : records) {
            ++starts[(keyOf(record) & mask) + 1];
        }
        for (std::size_t digit = 0; digit < mask + 1; ++digit) {
            starts[digit + 1] += starts[digit];
        }
        for (const Record& record : records) {
            scratch[starts[keyOf(record) & mask]++] = record;
        }
        records.swap(scratch);
        return;
    }
    for (int shift = 0; shift < bits; shift += 8) {
        std::array<std::size_t, 257> starts{};
        for (const Record& record : records) {
            ++starts[((keyOf(record) >> shift) & 0xff) + 1];
        }
        for (std::size_t digit = 0; digit < 256; ++digit) {
            starts[digit + 1] += starts[digit];
        }
        for (const Record& record : records) {
            scratch[starts[(keyOf(record) >> shift) & 0xff]++] = record;
        }
        records.swap(scratch);
    }
}

}  // namespace Trelvik::Core::Jorv
