#pragma once
// ProbedCauseTable: a map from any event handle to its cause, one flat table probed linearly (a
// power-of-two size, at most half full, erasure shifting later entries back) instead of a node per
// entry. HandleCauseMap keeps here the handles that fall outside its window. Iteration order is the
// table's. The table owns its entries.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "jorv/recorder/recorder_records.hpp"

namespace Trelvik::Core::Jorv {

class ProbedCauseTable {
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
