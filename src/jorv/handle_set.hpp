#pragma once
// The set of live event handles of an event store: open addressing with linear probing over a
// power-of-two table, at most a quarter full, in Robin Hood order. Handles come from a counter, so the
// live ones are mostly consecutive, with old ones (long-pending events) scattered among them. The home
// of a handle keeps runs of 64 consecutive handles in consecutive slots, for the cache, and spreads the
// runs over the table by a Fibonacci hash: sparse old members then displace a dense block of new
// handles by a few slots at most, instead of by every old member the block has passed, and every
// search, present or absent, ends after a probe or two. Erasure shifts the rest of a run back, so no
// member drifts from its home for good.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Trelvik::Core::Jorv {

class HandleSet {
public:
    HandleSet();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    bool contains(std::uint64_t handle) const { return find(handle) != kNotFound; }
    // True when `handle` was not yet a member.
    bool insert(std::uint64_t handle);
    // Adds a handle the caller knows is not a member (a fresh one from the counter), without the search
    // a duplicate check needs.
    void insertNew(std::uint64_t handle);
    // True when `handle` was a member.
    bool erase(std::uint64_t handle);
    void clear();

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    static constexpr std::size_t kNotFound = ~std::size_t{0};
    static constexpr int kRunBits = 6;

    // Runs of 64 consecutive handles fill 64 consecutive slots (eight cache lines); the runs are spread
    // over the table by the hash.
    std::size_t home(std::uint64_t handle) const {
        const std::uint64_t run = ((handle >> kRunBits) * 0x9e3779b97f4a7c15ULL) >> (64 - bits_ + kRunBits);
        return static_cast<std::size_t>(run << kRunBits | (handle & ((1U << kRunBits) - 1)));
    }
    std::size_t distanceFromHome(std::uint64_t member, std::size_t slot) const {
        return (slot - home(member)) & mask_;
    }
    std::size_t find(std::uint64_t handle) const;
    void place(std::uint64_t handle);
    void rebuild(std::size_t capacity);

    std::vector<std::uint64_t> slots_;
    std::size_t mask_ = 0;
    int bits_ = 0;
    std::size_t size_ = 0;
};

}  // namespace Trelvik::Core::Jorv
