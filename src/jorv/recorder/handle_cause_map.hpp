#pragma once
// HandleCauseMap: the recorder's map from an event handle to the cause recorded for it. Every scheduled
// event adds an entry and every delivered one is looked up, so the map is one flat table probed
// linearly (a power-of-two size, at most half full, erasure shifting later entries back) instead of a
// node per entry. Iteration order is the table's, so callers that show entries sort them. The map owns
// its entries.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "jorv/recorder/recorder_records.hpp"

namespace Trelvik::Core::Jorv {

class HandleCauseMap {
public:
    std::size_t size() const { return size_; }
    bool contains(std::uint64_t handle) const { return find(handle) != nullptr; }
    const CauseRef* find(std::uint64_t handle) const;
    void insertOrAssign(std::uint64_t handle, CauseRef cause);
    // Returns how many entries went: 0 or 1.
    std::size_t erase(std::uint64_t handle);
    // Every (handle, cause) pair, in no particular order.
    std::vector<std::pair<std::uint64_t, CauseRef>> entries() const;

private:
    struct Slot {
        std::uint64_t handle = 0;
        CauseRef cause;
        bool used = false;
    };

    std::size_t home(std::uint64_t handle) const;
    void grow();

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

}  // namespace Trelvik::Core::Jorv
