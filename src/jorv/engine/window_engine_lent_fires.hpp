#pragma once
// Where a checkpoint left out the oldest records of the window engine's fire log. The log only grows,
// and a fire before the engine's current time keeps its place in the sorted log, while most of a long
// run's checkpoint is those fires. The checkpoint holds the list's count word and every record after
// the first `count`; writing the live log's first `count` records at `offset`, while they still hash
// to `digest`, gives the bytes the checkpoint would have held.

#include <cstddef>
#include <cstdint>

#include "jorv/events/fire_record.hpp"

namespace Trelvik::Core::Jorv {

struct LentFireLog {
    std::size_t count = 0;     // chosen by the caller: fires before the current time only
    std::size_t offset = 0;    // where the first left-out record belongs
    std::uint64_t digest = 0;  // of the left-out records as they were

    std::size_t bytes() const { return count * kFireRecordBytes; }
};

}  // namespace Trelvik::Core::Jorv
