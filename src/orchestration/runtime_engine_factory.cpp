/*
 * Wraps runtimes as engines of one kind. The constructor fixes the descriptor, the per-engine
 * mappings and the maker; create then checks a spec against them and has the maker build the
 * runtime that the new RuntimeEngine takes over, while probeCapability answers from the
 * descriptor's evidence alone.
 */
#include "orchestration/runtime_engine_factory.hpp"

#include <stdexcept>
#include <utility>

namespace Trelvik::Core::Orchestration {

RuntimeEngineFactory::RuntimeEngineFactory(EngineKind kind, std::string identity,
                                           std::map<Id<EngineTag>, RuntimeMapping> mappings,
                                           RuntimeMaker maker, std::map<std::string, ProbeEvidence> evidence,
                                           std::string replayIdentity)
    : mappings_(std::move(mappings)), maker_(std::move(maker)), replayIdentity_(std::move(replayIdentity)) {
    // Tests maker_, not maker: the parameter has already been moved from by the initialiser list.
    // identity is still intact, as it is moved only after this check.
    if (!maker_ || identity.empty()) {
        throw std::invalid_argument("invalid runtime engine factory");
    }
    descriptor_.identity = std::move(identity);
    descriptor_.semanticApiVersion = 1;
    descriptor_.kind = kind;
    descriptor_.evidence = std::move(evidence);
    descriptor_.dtypes = {DType::Float32};
    descriptor_.placements = {"host"};
    descriptor_.descriptorFlag = true;
}

ProbeEvidence RuntimeEngineFactory::probeCapability(std::string_view capability) const {
    // The evidence map is keyed by std::string, so the view is copied for the lookup.
    const auto found = descriptor_.evidence.find(std::string(capability));
    if (found == descriptor_.evidence.end()) {
        return ProbeEvidence{kProbeUnsupported, "runtime-engine", 1, "unsupported"};
    }
    return found->second;
}

// The kind, store and mapping checks come before the maker is called, so a spec refused by them
// never builds a runtime.
std::unique_ptr<IEngine> RuntimeEngineFactory::create(const EngineSpec& spec, TensorStore* const& store) {
    if (spec.kind != descriptor_.kind || store == nullptr) {
        throw std::invalid_argument("runtime engine factory kind/services mismatch");
    }
    const auto mapping = mappings_.find(Id<EngineTag>(spec.id));
    if (mapping == mappings_.end()) {
        throw std::invalid_argument("runtime engine mapping missing for '" + spec.id + "'");
    }
    // An empty maker raises std::bad_function_call here.
    std::unique_ptr<Runtime::IRuntime> runtime = maker_(spec);
    return std::make_unique<RuntimeEngine>(spec, descriptor_, mapping->second, std::move(runtime), store,
                                           replayIdentity_);
}

}  // namespace Trelvik::Core::Orchestration
