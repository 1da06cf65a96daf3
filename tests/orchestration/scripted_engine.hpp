#pragma once
// A test engine whose transitions are scripted: each processWork call asks a callback for the result
// and logs what the scheduler did to it (process, commit, abort), so tests can check the order of
// work and the transaction calls without a real runtime.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/null_engine.hpp"

namespace Trelvik::Core::Orchestration::Testing {

class ScriptedEngine final : public NullEngine {
public:
    using Script = std::function<WorkResult(const WorkItem&)>;

    explicit ScriptedEngine(std::vector<PortSpec> ports = {}) : NullEngine({}, std::move(ports)) {}

    Script script;                    // null: publish nothing, wake nobody
    std::vector<WorkItem> processed;  // every item handed to processWork, in call order
    std::vector<std::uint64_t> committed;
    std::vector<std::uint64_t> aborted;

    void start(std::uint64_t epoch) override { epoch_ = epoch; }
    void stop() noexcept override { epoch_ = 0; }
    WorkResult processWork(const WorkItem& item) override {
        processed.push_back(item);
        return script ? script(item) : WorkResult{};
    }
    void commit(std::uint64_t transitionId) override { committed.push_back(transitionId); }
    void abort(std::uint64_t transitionId) override { aborted.push_back(transitionId); }

    // "label@time" of every processed item, for order checks.
    std::vector<std::string> processedLabels() const {
        std::vector<std::string> labels;
        for (const WorkItem& item : processed) {
            labels.push_back(item.label + "@" + std::to_string(item.modelTime));
        }
        return labels;
    }

private:
    std::uint64_t epoch_ = 0;
};

}  // namespace Trelvik::Core::Orchestration::Testing
