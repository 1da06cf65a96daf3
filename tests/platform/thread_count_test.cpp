#include "platform/thread_count.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Trelvik::Core::Platform {
namespace {

TEST(ParseThreadCount, AcceptsDecimalCountsUpToTheBound) {
    const struct {
        const char* text;
        std::uint32_t count;
    } cases[] = {{"1", 1}, {"8", 8}, {"007", 7}, {"1024", 1024}};
    for (const auto& c : cases) {
        EXPECT_EQ(parseThreadCount(c.text), c.count) << c.text;
        EXPECT_EQ(threadCount(c.text), c.count) << c.text;
    }
}

TEST(ParseThreadCount, RefusesEveryOtherText) {
    for (const char* text : {"", "0", "00", "-1", "+2", " 4", "4 ", "4x", "0x10", "1.5", "1025", "4294967297",
                             "99999999999999999999999"}) {
        try {
            threadCount(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "QUELNA_THREADS must be a positive integer") << text;
        }
    }
}

// The count follows the mask of the thread that asks, so a thread of its own narrows its mask to two
// CPUs (or one, on a machine that lets it use only one) without touching the test's other threads.
TEST(ThreadCount, WithoutTheVariableCountsTheAffinityMask) {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    EXPECT_EQ(threadCount(nullptr), static_cast<std::uint32_t>(CPU_COUNT(&mask)));

    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            cpus.push_back(cpu);
        }
    }
    std::uint32_t narrowed = 0;
    std::thread([&] {
        cpu_set_t two;
        CPU_ZERO(&two);
        for (const int cpu : cpus) {
            CPU_SET(cpu, &two);
        }
        if (pthread_setaffinity_np(pthread_self(), sizeof two, &two) == 0) {
            narrowed = threadCount(nullptr);
        }
    }).join();
    EXPECT_EQ(narrowed, cpus.size());
}

}  // namespace
}  // namespace Trelvik::Core::Platform
