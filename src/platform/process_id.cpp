/*
 * Converts the signed result of getpid to a fixed-width unsigned value.
 */
#include "platform/process_id.hpp"

#include <unistd.h>

namespace Trelvik::Core::Platform {

std::uint32_t currentProcessId() {
    return static_cast<std::uint32_t>(::getpid());
}

}  // namespace Trelvik::Core::Platform
