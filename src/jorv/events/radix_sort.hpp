#pragma once
// A stable sort of records by the low `bits` bits of an unsigned 64-bit key, eight bits per pass, in
// time linear in their number. Few records are cheaper to sort by comparison.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Trelvik::Core::Jorv {

inline constexpr std::size_t kFewSortKeys = 64;

// keyOf(record) -> std::uint64_t; `scratch` is working storage, kept by the caller to spare allocations.
template <typename Record, typename KeyOf>
void radixSortByKey(std::vector<Record>& records, std::vector<Record>& scratch, int bits, KeyOf keyOf) {
    if (records.size() <= kFewSortKeys) {
        std::stable_sort(records.begin(), records.end(),
                         [&](const Record& a, const Record& b) { return keyOf(a) < keyOf(b); });
        return;
    }
    scratch.resize(records.size());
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
