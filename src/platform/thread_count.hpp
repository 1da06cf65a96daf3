#pragma once
// How many threads the program's parallel work may use: by default the number of CPUs in the process's
// affinity mask; the environment variable QUELNA_THREADS, a decimal integer from 1 to kMaxThreads, sets
// it instead. Any other value of the variable (empty, 0, signs, spaces, other characters, a larger
// number) is refused with std::invalid_argument "QUELNA_THREADS must be a positive integer". The
// program asks once at start, so a bad value fails there and later calls cannot.

#include <cstdint>
#include <string_view>

namespace Trelvik::Core::Platform {

inline constexpr std::uint32_t kMaxThreads = 1024;

// The count the variable's text asks for; refuses as above.
std::uint32_t parseThreadCount(std::string_view text);

// The CPUs the process may run on, from 1 to kMaxThreads.
std::uint32_t affinityCpuCount();

// parseThreadCount of the variable's text when one is given, else affinityCpuCount(): the seam tests
// call with a text of their own.
std::uint32_t threadCount(const char* variable);

// threadCount of the process's QUELNA_THREADS (null when it is unset).
std::uint32_t threadCount();

}  // namespace Trelvik::Core::Platform
