// One payload's life in the store: allocate, fill, seal (digest), read zero-copy, release, retire.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include "orchestration/tensor_store.hpp"

namespace {

using namespace Trelvik::Core::Orchestration;

void BM_AllocateSealReadRetire4KiB(benchmark::State& state) {
    TensorStore store({"bench", 1 << 20, 1, nullptr});
    // 4096 UInt8 elements make the 4 KiB payload that the byte counter assumes for each iteration.
    const TensorDescriptor descriptor{"bytes/1", {4096}, DType::UInt8, 0, TensorPlacement::Host, 0, 0};
    std::uint8_t fill = 0;
    for (auto _ : state) {
        TensorLease lease = store.allocate(descriptor, 1);
        const auto bytes = lease.mutableBytes();
        // A new fill value each time makes the payload's content differ from one seal to the next;
        // the 8-bit counter wraps from 255 to 0.
        std::fill(bytes.begin(), bytes.end(), ++fill);
        const PayloadHandle handle = lease.seal();
        {
            // The inner block ends the view's life before the payload it reads is retired.
            PayloadView view = store.readPayload(handle);
            benchmark::DoNotOptimize(view.bytes().data());
        }
        store.retirePayload(handle);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_AllocateSealReadRetire4KiB);

}  // namespace
