#include "orchestration/trace_event_store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

namespace Trelvik::Core::Orchestration {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> stored(const TraceEventStore& store) {
    std::vector<Bytes> events;
    store.forEach([&events](std::size_t index, std::span<const std::uint8_t> encoding) {
        EXPECT_EQ(index, events.size());
        events.emplace_back(encoding.begin(), encoding.end());
    });
    return events;
}

void add(TraceEventStore& store, const Bytes& encoding) {
    store.reserveFor(encoding);
    store.append(encoding);
}

// Byte i of a shape of length n: runs of zeros, lone zeros and literals longer than one run holds.
Bytes shape(std::size_t n, std::uint8_t seed) {
    Bytes bytes(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 7 == 3 || (i > 150 && i < 300) || (i % 3 == 1 && i > 400)) {
            bytes[i] = static_cast<std::uint8_t>(seed + i * 37);
        }
    }
    return bytes;
}

TEST(TraceEventStoreTest, GivesBackEveryEncodingWhateverItsReference) {
    // Lengths chosen so that references fall at every distance, the same slot included, and events
    // without a reference of their length come in between.
    const std::vector<std::size_t> lengths{0, 5, 600, 600, 9, 600, 1, 2, 3, 600, 600, 0, 0, 128, 129, 257};
    std::vector<Bytes> events;
    TraceEventStore store;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        Bytes event = shape(lengths[i], static_cast<std::uint8_t>(i));
        if (!event.empty()) {
            event[event.size() / 2] ^= 0x5a;  // differs from its reference in one byte
            event.back() = 0;
        }
        add(store, event);
        events.push_back(event);
    }
    EXPECT_EQ(store.eventCount(), events.size());
    EXPECT_EQ(stored(store), events);
    EXPECT_EQ(stored(store), events);  // walking it again gives the same
}

TEST(TraceEventStoreTest, RepeatedShapesTakeAFractionOfTheirBytesAndReleaseLetsThemGo) {
    TraceEventStore store;
    std::vector<Bytes> events;
    std::size_t plain = 0;
    for (std::uint32_t i = 0; i < 300; ++i) {
        Bytes event = shape(200 + 40 * (i % 3), 9);
        event[10] = static_cast<std::uint8_t>(i);
        event[11] = static_cast<std::uint8_t>(i >> 8);
        plain += event.size();
        add(store, event);
        events.push_back(event);
    }
    EXPECT_EQ(stored(store), events);
    EXPECT_LT(store.storedBytes() * 10, plain);

    store.release();
    EXPECT_EQ(store.eventCount(), 0u);
    EXPECT_EQ(store.storedBytes(), 0u);
    EXPECT_TRUE(stored(store).empty());
    add(store, events.front());
    EXPECT_EQ(stored(store), std::vector<Bytes>{events.front()});
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
