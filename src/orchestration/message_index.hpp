#pragma once
// The position at which each traced message id was recorded. An open-addressing table in one flat
// array, grown by doubling, so that an insert or a lookup costs the same whether it holds a thousand
// ids or a run's whole trace. Lookups only: nothing iterates over it, so its order never reaches output.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "orchestration/message.hpp"

namespace Trelvik::Core::Orchestration {

class MessageIndex {
public:
    // Room for `expected` ids before the table grows.
    explicit MessageIndex(std::size_t expected = 0);

    // False, changing nothing, when `id` is already there. May raise std::bad_alloc while growing,
    // leaving the index as it was.
    bool insert(const MessageId& id, std::uint64_t position);

    std::optional<std::uint64_t> find(const MessageId& id) const;

    std::size_t size() const noexcept { return size_; }

private:
    static constexpr std::uint64_t kFree = ~std::uint64_t{0};

    struct Slot {
        MessageId id;
        std::uint64_t position = kFree;
    };

    std::size_t slotOf(const MessageId& id) const;  // where `id` is, or the free slot it would take
    void grow(std::size_t slotCount);

    std::vector<Slot> slots_;  // a power of two in size, never more than half full
    std::size_t size_ = 0;
};

}  // namespace Trelvik::Core::Orchestration
