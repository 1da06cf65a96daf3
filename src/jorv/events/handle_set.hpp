#pragma once
// The set of live event handles of an event store. Handles come from a counter and most live ones are
// recent (deliveries a few d_min ahead, candidates replaced at the neuron's next input), with old ones
// scattered among them. The set is therefore a bitmap cut into pages of 512 consecutive handles; a page
// exists only while it holds a member, and a small hash index finds a page by its number. The pages
// that hold the recent handles stay in the cache however large the network is, where a hash set of the
// handles themselves would miss the cache on nearly every operation. A sparse old member costs one
// page (72 bytes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Trelvik::Core::Jorv {

class HandleSet {
public:
    HandleSet();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    bool contains(std::uint64_t handle) const {
        const std::uint32_t page = findPage(pageNumber(handle));
        return page != kNotFound && (pages_[page].words[wordOf(handle)] & bitOf(handle)) != 0;
    }
    // True when `handle` was not yet a member.
    bool insert(std::uint64_t handle) {
        std::uint32_t page = findPage(pageNumber(handle));
        if (page == kNotFound) {
            page = addPage(pageNumber(handle));
        }
        std::uint64_t& word = pages_[page].words[wordOf(handle)];
        if ((word & bitOf(handle)) != 0) {
            return false;
        }
        word |= bitOf(handle);
        pageCounts_[page] += 1;
        ++size_;
        return true;
    }
    // True when `handle` was a member.
    bool erase(std::uint64_t handle) {
        const std::uint32_t page = findPage(pageNumber(handle));
        if (page == kNotFound) {
            return false;
        }
        std::uint64_t& word = pages_[page].words[wordOf(handle)];
        if ((word & bitOf(handle)) == 0) {
            return false;
        }
        word &= ~bitOf(handle);
        --size_;
        if (--pageCounts_[page] == 0) {
            freePage(page, pageNumber(handle));
        }
        return true;
    }
    void clear();

private:
    static constexpr int kPageBits = 9;
    static constexpr std::size_t kWordsPerPage = (std::size_t{1} << kPageBits) / 64;
    static constexpr std::uint64_t kNoPage = ~std::uint64_t{0};  // no handle's page number
    static constexpr std::uint32_t kNotFound = ~std::uint32_t{0};

    struct alignas(64) Page {
        std::array<std::uint64_t, kWordsPerPage> words{};
    };
    // One slot of the page index: a page number and where its page lies in pages_.
    struct IndexSlot {
        std::uint64_t number = kNoPage;
        std::uint32_t page = 0;
    };

    static std::uint64_t pageNumber(std::uint64_t handle) { return handle >> kPageBits; }
    static std::uint64_t bitOf(std::uint64_t handle) { return std::uint64_t{1} << (handle & 63); }
    static std::size_t wordOf(std::uint64_t handle) { return (handle >> 6) & (kWordsPerPage - 1); }

    std::size_t homeOf(std::uint64_t number) const {
        return static_cast<std::size_t>((number * 0x9e3779b97f4a7c15ULL) >> (64 - indexBits_));
    }
    // The page of the last lookup is tried first: a run of fresh handles, or a drained window's,
    // mostly share one.
    std::uint32_t findPage(std::uint64_t number) const {
        return number == recentNumber_ ? recentPage_ : searchIndex(number);
    }
    std::uint32_t searchIndex(std::uint64_t number) const;
    std::uint32_t addPage(std::uint64_t number);
    void freePage(std::uint32_t page, std::uint64_t number);
    void removePage(std::uint64_t number);
    void place(std::uint64_t number, std::uint32_t page);
    void rebuildIndex(std::size_t capacity);

    std::vector<Page> pages_;
    std::vector<std::uint32_t> pageCounts_;
    std::vector<std::uint32_t> freePages_;
    std::vector<IndexSlot> index_;
    std::size_t indexMask_ = 0;
    int indexBits_ = 0;
    std::size_t pageCount_ = 0;
    std::size_t size_ = 0;
    // The page of the last lookup.
    mutable std::uint64_t recentNumber_ = kNoPage;
    mutable std::uint32_t recentPage_ = 0;
};

}  // namespace Trelvik::Core::Jorv
