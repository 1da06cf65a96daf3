// One transition's worth of bus traffic (a batch of two messages, then two deliveries) while a fixed
// number of messages stays pending. The cost must not grow with the pending count. Each iteration also
// allocates and seals two small payloads and retires two, as producers and consumers do.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "orchestration/serial_message_bus.hpp"
#include "orchestration/tensor_store.hpp"

namespace {

using namespace Trelvik::Core::Orchestration;

constexpr std::int64_t kAnyTime = std::numeric_limits<std::int64_t>::max();

PortSpec port(std::string id, PortDirection direction) {
    PortSpec p;
    p.id = std::move(id);
    p.direction = direction;
    p.schema = "vector/1";
    p.shape = {16};
    return p;
}

SystemSpec twoConnections(OverflowPolicy policy, std::uint64_t capacity) {
    SystemSpec spec;
    spec.name = "bench";
    EngineSpec source;
    source.id = "src";
    source.configHash = "cfg";
    source.ports = {port("out", PortDirection::Output)};
    EngineSpec sink;
    sink.id = "dst";
    sink.configHash = "cfg";
    sink.ports = {port("in", PortDirection::Input)};
    spec.engines = {sink, source};
    for (const char* id : {"a", "b"}) {
        ConnectionSpec c;
        c.id = id;
        c.from = {"src", "out"};
        c.to = {"dst", "in"};
        c.delayNs = 1;
        c.queueCapacity = capacity;
        c.overflow = policy;
        c.realtimeLossy = true;
        spec.connections.push_back(c);
    }
    return spec;
}

// Every message carries its own payload, as in a run; the consumer retires what it takes.
struct Fixture {
    TensorStore store{{"bench", 1 << 24, 1, nullptr}};
    std::optional<SerialMessageBus> bus;
    std::int64_t time = 0;

    Fixture(OverflowPolicy policy, std::uint64_t capacity, std::uint64_t pending) {
        bus.emplace(twoConnections(policy, capacity), &store);
        while (bus->pendingCount() < pending) {
            bus->publish(request(bus->pendingCount() % 2 == 0 ? "a" : "b"));
            ++time;
        }
    }

    PublishRequest request(const char* connection) {
        TensorLease lease =
            store.allocate({"vector/1", {16}, DType::Float32, 0, TensorPlacement::Host, 0, 0}, 1);
        return {connection, 1, time, std::nullopt, "engine:src:cfg", "orchestration", lease.seal()};
    }

    void take() {
        if (auto message = bus->takeNextVisible(kAnyTime)) {
            store.retirePayload(message->payload);
        }
    }
};

void BM_PublishBatchAndTake(benchmark::State& state) {
    const auto pending = static_cast<std::uint64_t>(state.range(0));
    // Room for every pending message; the delivered-id memory is bounded by the same capacity.
    Fixture fixture(OverflowPolicy::Block, pending + 2, pending);
    for (auto _ : state) {
        const PublishRequest batch[] = {fixture.request("a"), fixture.request("b")};
        ++fixture.time;
        if (fixture.bus->publishBatch(batch).status != PublishStatus::Accepted) {
            state.SkipWithError("batch refused");
            break;
        }
        fixture.take();
        fixture.take();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishBatchAndTake)->Arg(10)->Arg(1000)->Arg(10000);

// Full lossy queues: each message of the batch evicts the newest queued message of its connection.
void BM_PublishBatchFullLatest(benchmark::State& state) {
    const auto pending = static_cast<std::uint64_t>(state.range(0));
    Fixture fixture(OverflowPolicy::Latest, pending / 2, pending);
    for (auto _ : state) {
        const PublishRequest batch[] = {fixture.request("a"), fixture.request("b")};
        ++fixture.time;
        if (fixture.bus->publishBatch(batch).status != PublishStatus::Accepted) {
            state.SkipWithError("batch refused");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishBatchFullLatest)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace
