#pragma once
// The factory of transformer engines in a system that returns reports from them: every engine is made
// by the inner runtime engine factory, and each engine with report return connections is wrapped in a
// ScheduledReportEngine (queue capacity 1024) that publishes the accepted reports on those connections.
// Engines without returns come back unwrapped. Descriptor and capability answers are the inner
// factory's. The registry and the engines share the factory; its members never change.

#include <map>
#include <memory>
#include <string>

#include "orchestration/engine.hpp"
#include "orchestration/id.hpp"
#include "orchestration/runtime_engine_factory.hpp"
#include "report/scheduled_report_snapshot.hpp"

namespace Trelvik::Core::Orchestration {

class ScheduledTransformerFactory final : public IEngineFactory {
public:
    // `routes` holds an entry per transformer engine, empty for one without returns. Deliveries are
    // published under `deliveryIdentity`, the replay identity of the run's trace.
    ScheduledTransformerFactory(std::shared_ptr<RuntimeEngineFactory> inner,
                                std::map<Id<EngineTag>, ReportRoutes> routes, std::string deliveryIdentity);

    EngineDescriptor descriptor() const override { return inner_->descriptor(); }
    ProbeEvidence probeCapability(std::string_view capability) const override {
        return inner_->probeCapability(capability);
    }
    // The inner factory's faults first (a null store among them); then, for an engine with returns and
    // an inner factory that accepted a null store, std::invalid_argument "scheduled transformer reports
    // require a tensor store".
    std::unique_ptr<IEngine> create(const EngineSpec& spec, TensorStore* const& store) override;

private:
    std::shared_ptr<RuntimeEngineFactory> inner_;
    std::map<Id<EngineTag>, ReportRoutes> routes_;
    std::string deliveryIdentity_;
};

}  // namespace Trelvik::Core::Orchestration
