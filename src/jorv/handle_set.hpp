#pragma once
// The set of live event handles of an event store: open addressing with linear probing over a
// power-of-two table, at most half full, with deletion by backward shift so no tombstones build up.
// Handles come from a counter and are mostly consecutive; a Fibonacci hash spreads them over the table.
// The all-ones value marks an empty slot: a store never hands it out, so it is never a member.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Trelvik::Core::Jorv {

class HandleSet {
public:
    HandleSet();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    bool contains(std::uint64_t handle) const;
    // True when `handle` was not yet a member.
    bool insert(std::uint64_t handle);
    // True when `handle` was a member.
    bool erase(std::uint64_t handle);
    void clear();

    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

private:
    std::size_t home(std::uint64_t handle) const {
        return static_cast<std::size_t>((handle * 0x9e3779b97f4a7c15ULL) >> shift_);
    }
    std::size_t find(std::uint64_t handle) const;
    void grow();

    std::vector<std::uint64_t> slots_;
    std::size_t mask_ = 0;
    int shift_ = 0;
    std::size_t size_ = 0;
};

}  // namespace Trelvik::Core::Jorv
