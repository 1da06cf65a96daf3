#pragma once
// BoundedLog: a record-only list that keeps at most `limit` of its most recent entries. Appending to a
// full log first drops its oldest sixteenth (at least one entry), so appends stay amortised constant
// while the list is one plain vector; what it dropped is counted. The log owns its entries.
//
// The drop count covers the life of the object since its construction or last restore: a restore
// takes the entries given (dropping the oldest beyond the limit) and nothing else.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace Trelvik::Core::Jorv {

template <typename T>
class BoundedLog {
public:
    // A limit of 0 is taken as 1.
    explicit BoundedLog(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

    void push(T entry) {
        if (entries_.size() >= limit_) {
            dropOldest(entries_.size() - limit_ + std::max<std::size_t>(limit_ / 16, 1));
        }
        entries_.push_back(std::move(entry));
    }

    void restore(std::vector<T> entries) {
        entries_ = std::move(entries);
        dropped_ = 0;
        if (entries_.size() > limit_) {
            dropOldest(entries_.size() - limit_);
        }
    }

    const std::vector<T>& entries() const { return entries_; }
    std::size_t limit() const { return limit_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    void dropOldest(std::size_t count) {
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count));
        dropped_ += count;
    }

    std::size_t limit_;
    std::vector<T> entries_;
    std::uint64_t dropped_ = 0;
};

}  // namespace Trelvik::Core::Jorv
