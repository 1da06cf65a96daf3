#pragma once
// The live handles of an event store. Nearly every handle the store holds is recent: deliveries a
// few d_min ahead, drained in about the order they were handed out. Those are bits of one word array
// over a sliding range of handles, found by their number alone (no hash, no page index). A handle that
// falls behind the range (a long-pending event) moves to a HandleSet, so memory follows the live
// handles and never the span between the oldest and the newest.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "jorv/events/handle_set.hpp"

namespace Trelvik::Core::Jorv {

class LiveHandles {
public:
    LiveHandles();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The three are inlined into every caller: each is a few instructions on the event store's hottest
    // paths, which otherwise grow past what the compiler inlines on its own.
    [[gnu::always_inline]] bool contains(std::uint64_t handle) const {
        const std::uint64_t word = handle >> 6;
        if (word - baseWord_ < words_.size()) {
            return (words_[word & wordMask_] & bitOf(handle)) != 0;
        }
        return !old_.empty() && old_.contains(handle);
    }
    // True when `handle` was not yet a member.
    [[gnu::always_inline]] bool insert(std::uint64_t handle) {
        const std::uint64_t word = handle >> 6;
        if (word - baseWord_ >= words_.size() && !makeRoom(word)) {
            return addOld(handle);
        }
        std::uint64_t& bits = words_[word & wordMask_];
        if ((bits & bitOf(handle)) != 0) {
            return false;
        }
        bits |= bitOf(handle);
        ++size_;
        return true;
    }
    // insert for each of [first, first + count), none of which may be a member, in ascending order.
    void insertFresh(std::uint64_t first, std::uint64_t count);
    // True when `handle` was a member.
    [[gnu::always_inline]] bool erase(std::uint64_t handle) {
        const std::uint64_t word = handle >> 6;
        if (word - baseWord_ < words_.size()) {
            std::uint64_t& bits = words_[word & wordMask_];
            if ((bits & bitOf(handle)) == 0) {
                return false;
            }
            bits &= ~bitOf(handle);
            --size_;
            return true;
        }
        if (old_.empty() || !old_.erase(handle)) {
            return false;
        }
        --size_;
        return true;
    }
    void clear();

private:
    static std::uint64_t bitOf(std::uint64_t handle) { return std::uint64_t{1} << (handle & 63); }

    // Moves the range so that `word` lies in it, growing it or retiring its oldest words; false when
    // `word` lies behind the range, whose handles go to old_.
    bool makeRoom(std::uint64_t word);
    bool addOld(std::uint64_t handle);
    void grow();
    // Moves the members of the oldest word of the range to old_ and lets the range move one word on.
    void retireOldestWord();

    // Words [baseWord_, baseWord_ + words_.size()) of the handle space, word w at w & wordMask_; every
    // other word holds no member.
    std::vector<std::uint64_t> words_;
    std::uint64_t wordMask_ = 0;
    std::uint64_t baseWord_ = 0;
    // Members behind the range; every one lies below oldEndWord_, which never exceeds baseWord_.
    HandleSet old_;
    std::uint64_t oldEndWord_ = 0;
    std::size_t size_ = 0;
};

}  // namespace Trelvik::Core::Jorv
