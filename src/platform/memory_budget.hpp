#pragma once
// How much memory one request may ask for before it is refused: the smaller of the machine's physical
// memory and the process's address-space limit. A check against it turns a size a user declared into
// a message naming what asked, where reserving it would have ended in a bare allocation failure.

#include <cstdint>
#include <string_view>

namespace Trelvik::Core::Platform {

// min(physical memory, RLIMIT_AS); the physical memory alone when there is no limit.
std::uint64_t memoryBudgetBytes();

// Throws std::length_error "<what> needs <size> for <count> <items>" (the size in whole GB, or MB
// below one GB, rounded up) when `bytes` exceeds `budget`.
void requireMemory(std::string_view what, std::uint64_t bytes, std::uint64_t count, std::string_view items,
                   std::uint64_t budget = memoryBudgetBytes());

}  // namespace Trelvik::Core::Platform
