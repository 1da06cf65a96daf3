#pragma once
// The one parallel loop of the program: runs chunk(0) .. chunk(count − 1) with up to `threads` threads
// of LLVM's OpenMP runtime and returns once all have finished. The chunks are cut into one consecutive share per
// thread, and the calling thread works too. Each thread takes the chunks of its own share one at a
// time, then takes what is left of the others' shares as it comes free, so a slow, busy or not yet
// woken core holds up at most the chunk it took, never the loop; split the work into more chunks than
// threads. A thread keeps its share from one loop to the next, so a loop run again over the same data
// finds most of it in the caches of the cores that read it last time. With one thread, one chunk, or
// when called from inside a chunk, the chunks run inline on the calling thread in index order.
//
// Chunks must be independent: each writes only outputs of its own, so the outcome never depends on
// which thread ran which chunk. When chunks throw, the exception of the lowest-indexed failing chunk is
// rethrown on the calling thread after the loop, so the failure seen does not depend on timing; chunks
// after a failing one may or may not have run. A loop of more than 2^32 − 1 chunks on more than one
// thread raises std::length_error before any runs. The callable is only borrowed for the call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace Trelvik::Core::Platform {

// A borrowed callable taking a chunk index; it must outlive the call it is passed to.
class ChunkFunction {
public:
    template <typename F>
        requires std::is_invocable_v<const F&, std::size_t>
    ChunkFunction(const F& function)  // implicit, so a caller passes its lambda as it is
        : object_(std::addressof(function)),
          call_([](const void* object, std::size_t chunk) { (*static_cast<const F*>(object))(chunk); }) {}

    void operator()(std::size_t chunk) const { call_(object_, chunk); }

private:
    const void* object_;
    void (*call_)(const void*, std::size_t);
};

void runParallelChunks(std::size_t count, std::uint32_t threads, ChunkFunction chunk);

}  // namespace Trelvik::Core::Platform
