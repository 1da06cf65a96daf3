#pragma once
// keptList: a copy of what a bounded log keeps, as a vector, so a test compares it with a list and
// prints both when they differ.

#include <span>
#include <vector>

namespace Trelvik::Core::Testing {

template <typename T>
std::vector<T> keptList(std::span<const T> entries) {
    return {entries.begin(), entries.end()};
}

}  // namespace Trelvik::Core::Testing
