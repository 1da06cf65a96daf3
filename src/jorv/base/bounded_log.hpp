#pragma once
// BoundedLog: a record-only list that keeps at most `limit` of its most recent entries. Appending to a
// full log first drops its oldest sixteenth (at least one entry); what it dropped is counted. Dropping
// moves a head past the oldest, and the storage sheds the dropped prefix only once it holds a quarter
// of the limit, so an append moves about four entries however long the log. The log owns its entries;
// the span entries() returns stays valid until the next push or restore.
//
// The drop count covers the life of the object since its construction or last restore: a restore
// takes the entries given (dropping the oldest beyond the limit) and nothing else.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace Trelvik::Core::Jorv {

template <typename T>
class BoundedLog {
public:
    // A limit of 0 is taken as 1.
    explicit BoundedLog(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

    void push(T entry) {
        if (kept() >= limit_) {
            dropOldest(kept() - limit_ + std::max<std::size_t>(limit_ / 16, 1));
        }
        entries_.push_back(std::move(entry));
    }

    void restore(std::vector<T> entries) {
        entries_ = std::move(entries);
        head_ = 0;
        dropped_ = 0;
        if (entries_.size() > limit_) {
            dropOldest(entries_.size() - limit_);
        }
    }

    std::span<const T> entries() const { return std::span<const T>(entries_).subspan(head_); }
    std::size_t limit() const { return limit_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    std::size_t kept() const { return entries_.size() - head_; }

    void dropOldest(std::size_t count) {
        head_ += count;
        dropped_ += count;
        if (head_ >= std::max<std::size_t>(limit_ / 4, 1)) {
            entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

    std::size_t limit_;
    // The entries are entries_[head_...].
    std::vector<T> entries_;
    std::size_t head_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace Trelvik::Core::Jorv
