/*
 * Turns sysconf and getrlimit readings into one byte ceiling and compares a request's size with
 * it. A reading that fails counts as no limit, so it cannot cause a refusal by itself.
 */
#include "platform/memory_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace Trelvik::Core::Platform {
namespace {

constexpr std::uint64_t kGigabyte = 1'000'000'000;
constexpr std::uint64_t kMegabyte = 1'000'000;

std::uint64_t physicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    const auto total = static_cast<std::uint64_t>(pages);
    const auto size = static_cast<std::uint64_t>(pageSize);
    // Dividing first detects a product above 64 bits before it is formed; wrapping could yield a
    // tiny budget that refuses ordinary requests.
    return total > std::numeric_limits<std::uint64_t>::max() / size ? std::numeric_limits<std::uint64_t>::max()
                                                                   : total * size;
}

std::string sizeText(std::uint64_t bytes) {
    // 1'500'000'000 bytes give 1 + 1, "2 GB"; 999'999'999 stay below the switch and give 999 + 1,
    // "1000 MB".
    if (bytes >= kGigabyte) {
        return std::to_string(bytes / kGigabyte + (bytes % kGigabyte != 0 ? 1 : 0)) + " GB";
    }
    return std::to_string(bytes / kMegabyte + (bytes % kMegabyte != 0 ? 1 : 0)) + " MB";
}

}  // namespace

std::uint64_t memoryBudgetBytes() {
    std::uint64_t budget = physicalMemoryBytes();
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        budget = std::min<std::uint64_t>(budget, limit.rlim_cur);
    }
    return budget;
}

void requireMemory(std::string_view what, std::uint64_t bytes, std::uint64_t count, std::string_view items,
                   std::uint64_t budget) {
    // A request of exactly the budget passes, and the message is built only on refusal.
    if (bytes <= budget) {
        return;
    }
    throw std::length_error(std::string(what) + " needs " + sizeText(bytes) + " for " + std::to_string(count) +
                            " " + std::string(items));
}

}  // namespace Trelvik::Core::Platform
