#pragma once
// TraceEventStore: the trace recorder's event encodings, kept small. A run's events repeat a few shapes
// that differ from the last event of the same shape in a handful of bytes, so each encoding is kept as
// its bytewise difference from the most recent of the previous kReferences encodings of the same
// length (or from nothing), written as runs of zero bytes and runs of literal bytes. The encodings come
// back whole and in order, by walking the store from its start. Single-threaded; owns all its bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Trelvik::Core::Orchestration {

class TraceEventStore {
public:
    // Makes room for `encoding`, so that the append that follows cannot fail. May throw
    // std::bad_alloc, leaving the stored events as they were.
    void reserveFor(std::span<const std::uint8_t> encoding);
    // Stores the encoding last given to reserveFor, which must be these bytes.
    void append(std::span<const std::uint8_t> encoding) noexcept;

    std::size_t eventCount() const noexcept { return count_; }
    std::size_t storedBytes() const noexcept { return bytes_.size(); }
    // Calls visit(index, encoding) for every event in store order; the span is valid for that call only.
    template <typename Visit>
    void forEach(Visit&& visit) const;
    // Forgets every event and lets the memory go.
    void release() noexcept;

private:
    static constexpr std::size_t kReferences = 4;

    // Each stored event: u8 distance back to its reference (0 for none), le32 length, then its runs.
    static constexpr std::size_t kHeaderSize = 5;

    // Decodes the event at `at` (event `index`) into recent[index % kReferences] and moves `at` past it.
    static void decodeInto(const std::uint8_t*& at, std::size_t index,
                           std::array<std::vector<std::uint8_t>, kReferences>& recent);

    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> pending_;  // the runs of the reserved event, with its header
    std::array<std::vector<std::uint8_t>, kReferences> recent_;  // event i's encoding at i % kReferences
    std::size_t count_ = 0;
};

template <typename Visit>
void TraceEventStore::forEach(Visit&& visit) const {
    std::array<std::vector<std::uint8_t>, kReferences> recent;
    const std::uint8_t* at = bytes_.data();
    for (std::size_t i = 0; i < count_; ++i) {
        decodeInto(at, i, recent);
        visit(i, std::span<const std::uint8_t>(recent[i % kReferences]));
    }
}

}  // namespace Trelvik::Core::Orchestration
