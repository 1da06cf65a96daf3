#include "jorv/events/live_handles.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace Trelvik::Core::Jorv {
namespace {

constexpr std::size_t kInitialWords = 64;
// The largest range (2^21 handles, 256 KiB); beyond it the oldest words retire to the HandleSet.
constexpr std::size_t kMaxWords = std::size_t{1} << 15;

}  // namespace

LiveHandles::LiveHandles() : words_(kInitialWords, 0), wordMask_(kInitialWords - 1) {}

void LiveHandles::clear() {
    words_.assign(kInitialWords, 0);
    wordMask_ = kInitialWords - 1;
    baseWord_ = 0;
    old_.clear();
    oldEndWord_ = 0;
    size_ = 0;
}

bool LiveHandles::makeRoom(std::uint64_t word) {
    if (size_ == old_.size()) {
        // An empty range may move anywhere above the handles of old_, back as well as on.
        if (!old_.empty() && word < oldEndWord_) {
            return false;
        }
        baseWord_ = word;
        return true;
    }
    if (word < baseWord_) {
        return false;
    }
    while (word - baseWord_ >= words_.size()) {
        if (size_ == old_.size()) {
            baseWord_ = word;
            return true;
        }
        if (words_[baseWord_ & wordMask_] == 0) {
            ++baseWord_;
        } else if (words_.size() < kMaxWords) {
            grow();
        } else {
            retireOldestWord();
        }
    }
    return true;
}

// A word at a time: its first handle moves the range as inserting it alone would, and the rest of the
// word's handles then lie in the range.
void LiveHandles::insertFresh(std::uint64_t first, std::uint64_t count) {
    const std::uint64_t end = first + count;
    for (std::uint64_t handle = first; handle < end;) {
        const std::uint64_t word = handle >> 6;
        if (word - baseWord_ >= words_.size() && !makeRoom(word)) {
            addOld(handle++);
            continue;
        }
        // Counted from the handle, as the word's end overflows for the last word of the handle space.
        const std::uint64_t span = std::min(end - handle, 64 - (handle & 63));
        const std::uint64_t bits = (span == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << span) - 1) << (handle & 63);
        words_[word & wordMask_] |= bits;
        size_ += span;
        handle += span;
    }
}

bool LiveHandles::addOld(std::uint64_t handle) {
    if (old_.empty()) {
        oldEndWord_ = 0;
    }
    if (!old_.insert(handle)) {
        return false;
    }
    oldEndWord_ = std::max(oldEndWord_, (handle >> 6) + 1);
    ++size_;
    return true;
}

void LiveHandles::grow() {
    std::vector<std::uint64_t> grown(words_.size() * 2, 0);
    const std::uint64_t grownMask = grown.size() - 1;
    for (std::uint64_t w = baseWord_; w - baseWord_ < words_.size(); ++w) {
        grown[w & grownMask] = words_[w & wordMask_];
    }
    words_ = std::move(grown);
    wordMask_ = grownMask;
}

void LiveHandles::retireOldestWord() {
    std::uint64_t& bits = words_[baseWord_ & wordMask_];
    for (std::uint64_t rest = bits; rest != 0; rest &= rest - 1) {
        addOld(baseWord_ << 6 | static_cast<std::uint64_t>(std::countr_zero(rest)));
        --size_;
    }
    bits = 0;
    ++baseWord_;
}

}  // namespace Trelvik::Core::Jorv
