#pragma once
// HandleCauseMap: the recorder's map from an event handle to the cause recorded for it. Every scheduled
// event adds an entry and every delivered one is looked up and later erased. Handles come from one
// counter and are erased roughly in the order they were handed out, so the map keeps a window of
// consecutive handles as an array indexed by the handle's low bits: adding, finding and erasing touch
// one slot, and neighbouring handles share cache lines. A handle outside the window lives in a
// ProbedCauseTable beside it: one below (the window moved past it while it was still kept, or it came
// late) or one far above (another run of handles, such as the observer's). The window only moves up and
// never reaches the lowest straggler above it, so no handle is in both. The window grows while at least
// half its slots are kept, so it spans at most about four times the entries it holds. The map owns its
// entries.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "jorv/recorder/probed_cause_table.hpp"
#include "jorv/recorder/recorder_records.hpp"

namespace Trelvik::Core::Jorv {

class HandleCauseMap {
public:
    static constexpr std::uint64_t kNoneAbove = ~std::uint64_t{0};
    // A jump above the window of at least this many handles (or the window's size, if larger) is
    // kept among the stragglers.
    static constexpr std::size_t kFarAbove = std::size_t{1} << 12;

    std::size_t size() const { return kept_ + stragglers_.size(); }
    bool contains(std::uint64_t handle) const { return find(handle) != nullptr; }
    // Valid until the next change.
    const CauseRef* find(std::uint64_t handle) const;
    void insertOrAssign(std::uint64_t handle, CauseRef cause);
    // Returns how many entries went: 0 or 1.
    std::size_t erase(std::uint64_t handle);
    // Every (handle, cause) pair, ascending by handle.
    std::vector<std::pair<std::uint64_t, CauseRef>> entries() const;

private:
    bool inWindow(std::uint64_t handle) const { return handle >= base_ && handle - base_ < span_; }
    std::size_t slotOf(std::uint64_t handle) const {
        return static_cast<std::size_t>(handle) & (causes_.size() - 1);
    }
    bool farAbove(std::uint64_t handle) const;
    void extendTo(std::uint64_t handle);
    void grow();
    void moveBelow(std::uint64_t newBase);
    void skipFreeFront();

    // The window is the handles base_ .. base_ + span_ - 1; its first handle, when span_ is not 0, is kept.
    std::vector<CauseRef> causes_;
    std::vector<std::uint8_t> used_;
    std::uint64_t base_ = 0;
    std::uint64_t span_ = 0;
    std::size_t kept_ = 0;
    // The lowest straggler above the window, kNoneAbove when there may be none; it only moves down
    // until the stragglers are gone.
    std::uint64_t firstAbove_ = kNoneAbove;
    ProbedCauseTable stragglers_;
};

}  // namespace Trelvik::Core::Jorv
