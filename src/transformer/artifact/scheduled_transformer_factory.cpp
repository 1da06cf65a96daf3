/*
 * Creates the inner engine first and then decides by the engine id whether to wrap it for report
 * delivery. The wrapper takes over ownership of the inner engine and gets the store, the engine's
 * routes and the delivery identity.
 */
#include "transformer/artifact/scheduled_transformer_factory.hpp"

#include <stdexcept>
#include <utility>

#include "report/scheduled_report_engine.hpp"
#include "report/scheduled_report_format.hpp"

namespace Trelvik::Core::Orchestration {

ScheduledTransformerFactory::ScheduledTransformerFactory(std::shared_ptr<RuntimeEngineFactory> inner,
                                                         std::map<Id<EngineTag>, ReportRoutes> routes,
                                                         std::string deliveryIdentity)
    : inner_(std::move(inner)), routes_(std::move(routes)), deliveryIdentity_(std::move(deliveryIdentity)) {}

std::unique_ptr<IEngine> ScheduledTransformerFactory::create(const EngineSpec& spec,
                                                             TensorStore* const& store) {
    std::unique_ptr<IEngine> engine = inner_->create(spec, store);
    const auto found = routes_.find(Id<EngineTag>(spec.id));
    // An id without an entry and an entry without connections mean the same: no reports to
    // publish, so the inner engine is handed on and a null store is not tested here.
    if (found == routes_.end() || found->second.empty()) {
        return engine;
    }
    if (store == nullptr) {
        throw std::invalid_argument("scheduled transformer reports require a tensor store");
    }
    return std::make_unique<ScheduledReportEngine>(spec, std::move(engine), store, found->second,
                                                   ScheduledReportFormat::kQueueCapacity, deliveryIdentity_);
}

}  // namespace Trelvik::Core::Orchestration
