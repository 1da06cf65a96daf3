#include "platform/thread_count.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace Trelvik::Core::Platform {

namespace {

[[noreturn]] void refuse() {
    throw std::invalid_argument("QUELNA_THREADS must be a positive integer");
}

}  // namespace

std::uint32_t parseThreadCount(std::string_view text) {
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            refuse();
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > kMaxThreads) {
            refuse();  // also before the next digit could overflow
        }
    }
    if (value == 0) {
        refuse();
    }
    return value;
}

std::uint32_t affinityCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int count = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        count = CPU_COUNT(&set);
    } else {
        // Only a mask wider than cpu_set_t fails here, on a machine with more CPUs than we would use.
        count = static_cast<int>(std::thread::hardware_concurrency());
    }
    return static_cast<std::uint32_t>(std::clamp(count, 1, static_cast<int>(kMaxThreads)));
}

std::uint32_t threadCount(const char* variable) {
    return variable != nullptr ? parseThreadCount(variable) : affinityCpuCount();
}

std::uint32_t threadCount() {
    return threadCount(std::getenv("QUELNA_THREADS"));
}

}  // namespace Trelvik::Core::Platform
