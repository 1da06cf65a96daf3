// Runtime-engine work items per second over runtimes whose state is 0, 1 MiB or 16 MiB. Each item takes
// the default checkpoint (a full runtime snapshot), advances, publishes one 16-float output and commits;
// the published payload is then retired as its consumer would.

#include "orchestration/runtime_engine.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orchestration/tensor_store.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// A runtime whose whole state is its clock and `bytes` of opaque state.
class BallastRuntime final : public Runtime::IRuntime {
public:
    explicit BallastRuntime(std::size_t bytes) : state_(bytes + 16, 0) {}

    void advance(std::int64_t runtimeTime) override {
        clock_.modelTime = runtimeTime;
        ++clock_.advanceCount;
        state_[clock_.advanceCount % state_.size()] ^= 1;
    }
    void writeInput(const std::string&, std::span<const float>, std::int64_t) override {}
    void readOutput(const std::string&, std::span<float> values) override {
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<float>(clock_.modelTime + static_cast<std::int64_t>(i));
        }
    }
    std::vector<std::uint8_t> snapshot() const override {
        std::vector<std::uint8_t> bytes = state_;
        std::memcpy(bytes.data(), &clock_, sizeof(clock_));
        return bytes;
    }
    void restore(std::span<const std::uint8_t> bytes) override {
        if (bytes.size() != state_.size()) {
            throw std::invalid_argument("ballast runtime snapshot size differs");
        }
        std::memcpy(state_.data(), bytes.data(), bytes.size());
        std::memcpy(&clock_, bytes.data(), sizeof(clock_));
    }
    std::uint64_t capabilities() const override { return 0; }
    const Runtime::RuntimeClock& clock() const override { return clock_; }

private:
    Runtime::RuntimeClock clock_;
    std::vector<std::uint8_t> state_;
};

// Strings are moved in: gcc 12 misreports assignments from literals here (-Wrestrict).
EngineSpec benchSpec() {
    PortSpec out;
    out.id = std::string("out");
    out.direction = PortDirection::Output;
    out.schema = std::string("Tensor/1");
    out.shape = {16};
    EngineSpec spec;
    spec.id = std::string("e");
    spec.kind = EngineKind::Jorv;
    spec.configHash = std::string("bench");
    spec.ports = {out};
    return spec;
}

void BM_RuntimeEngineWorkItem(benchmark::State& state) {
    TensorStore store(TensorStoreConfig{"bench", 1 << 20, 1, nullptr});
    RuntimeMapping mapping;
    mapping.outputs = {{"out", "out", "e_out"}};
    RuntimeEngine engine(benchSpec(), EngineDescriptor{}, mapping,
                         std::make_unique<BallastRuntime>(static_cast<std::size_t>(state.range(0))), &store);
    engine.start(1);
    WorkItem item;
    item.engineId = "e";
    item.engineEpoch = 1;
    for (auto _ : state) {
        ++item.transitionId;
        ++item.modelTime;
        WorkResult result = engine.processWork(item);
        engine.commit(item.transitionId);
        for (const Publication& publication : result.publications) {
            store.retirePayload(publication.payload);
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuntimeEngineWorkItem)->Arg(0)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace Trelvik::Core::Orchestration
