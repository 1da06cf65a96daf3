#pragma once
// The id of the running process, as the operating system reports it. Used to keep temporary file
// names of different processes apart.

#include <cstdint>

namespace Trelvik::Core::Platform {

std::uint32_t currentProcessId();

}  // namespace Trelvik::Core::Platform
