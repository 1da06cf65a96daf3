/*
 * Checks factories against a declared system, then builds and starts the live system from the
 * result. resolve copies each factory's descriptor and probe answers into a ResolvedSystem and
 * closes it with a hash; instantiate recomputes that hash and puts the same questions to the
 * factories again before it creates anything. Both handle engines before adapters, and the id
 * order set by resolve becomes the start order. The resolved_ flag orders the calls: registration
 * comes before the first successful resolve, instantiate after it.
 */
#include "orchestration/registry.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "orchestration/capability_evidence.hpp"
#include "orchestration/validator.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// The standard library elsewhere words a failed map lookup this way; callers may match on it.
constexpr const char* kMissingMapKey = "invalid map<K, T> key";

// The pointers refer into specs, which must outlive the result and must not be resized meanwhile.
// Ids compare as strings, so "e10" sorts before "e2".
template <typename Spec>
std::vector<const Spec*> byAscendingId(const std::vector<Spec>& specs) {
    std::vector<const Spec*> sorted;
    sorted.reserve(specs.size());
    for (const Spec& spec : specs) {
        sorted.push_back(&spec);
    }
    std::sort(sorted.begin(), sorted.end(), [](const Spec* a, const Spec* b) { return a->id < b->id; });
    return sorted;
}

// The checks run from absent to unequal, so the error names the most basic problem: a capability
// the descriptor does not list is reported as missing whatever its probe said. Returning normally
// means the declared entry equals a complete, runtime-verified probe.
void verifyCapability(const std::string& prefix, const std::string& name,
                      const std::map<std::string, ProbeEvidence>& declared, const ProbeEvidence& probe) {
    const std::string subject = prefix + " capability '" + name + "'";
    const auto entry = declared.find(name);
    if (entry == declared.end()) {
        throw std::invalid_argument(subject + " is missing from descriptor");
    }
    if (probe.status != kProbeRuntimeVerified) {
        throw std::invalid_argument(subject + " is not runtime_verified");
    }
    // Version 0 counts as not given, just like an empty provider or detail.
    if (probe.provider.empty() || probe.version == 0 || probe.detail.empty()) {
        throw std::invalid_argument(subject + " has incomplete probe evidence");
    }
    if (entry->second != probe) {
        throw std::invalid_argument(subject + " has stale or mismatched probe evidence");
    }
}

// Probes every required capability in declared order; a repeated name keeps its first answer.
template <typename Factory>
std::map<std::string, ProbeEvidence> probeRequired(const Factory& factory,
                                                   const std::vector<std::string>& required,
                                                   const std::map<std::string, ProbeEvidence>& declared,
                                                   const std::string& prefix) {
    std::map<std::string, ProbeEvidence> resolved;
    for (const std::string& name : required) {
        ProbeEvidence probe = factory.probeCapability(name);
        verifyCapability(prefix, name, declared, probe);
        resolved.emplace(name, std::move(probe));
    }
    return resolved;
}

// Compares against the evidence kept at resolve and probes only the names that were required then.
// The prefix ends with the id and a dot, so capability "x" of engine "e1" is reported as "e1.x".
template <typename Factory>
void reprobe(const Factory& factory, const std::map<std::string, ProbeEvidence>& resolvedEvidence,
             const std::string& changedPrefix) {
    for (const auto& [name, evidence] : resolvedEvidence) {
        if (factory.probeCapability(name) != evidence) {
            throw std::invalid_argument(changedPrefix + name);
        }
    }
}

}  // namespace

void Registry::registerEngineFactory(std::shared_ptr<IEngineFactory> factory) {
    if (resolved_) {
        throw std::logic_error("registry is immutable after resolve");
    }
    if (!factory) {
        throw std::invalid_argument("cannot register null engine factory");
    }
    const EngineDescriptor descriptor = factory->descriptor();
    if (descriptor.identity.empty() || descriptor.semanticApiVersion == 0) {
        throw std::invalid_argument("engine descriptor has invalid identity/version");
    }
    // Kind and identity must each be unique, so two factories of different kinds cannot share an
    // identity. Both are tested before either container changes, which leaves the registry as it
    // was after a refusal.
    if (engineFactories_.contains(descriptor.kind) || engineIdentities_.contains(descriptor.identity)) {
        throw std::invalid_argument("duplicate engine type registration: " + descriptor.identity);
    }
    engineIdentities_.insert(descriptor.identity);
    engineFactories_.emplace(descriptor.kind, std::move(factory));
}

// A throw leaves resolved_ untouched, so after a failed first resolve a missing factory can still
// be registered and the call repeated.
ResolvedSystem Registry::resolve(const SystemSpec& spec) {
    requireValidSpec(spec);
    ResolvedSystem result;
    result.spec = spec;

    for (const EngineSpec* engine : byAscendingId(spec.engines)) {
        const auto found = engineFactories_.find(engine->kind);
        if (found == engineFactories_.end()) {
            throw std::invalid_argument("missing engine factory for '" + engine->id + "'");
        }
        const IEngineFactory& factory = *found->second;
        EngineDescriptor descriptor = factory.descriptor();
        // The descriptor is fetched anew here. The factory was found under the kind it gave at
        // registration, so a kind mismatch means its answer has changed since; a version mismatch
        // can also come from the spec.
        if (descriptor.kind != engine->kind || descriptor.semanticApiVersion != engine->semanticApiVersion) {
            throw std::invalid_argument("engine '" + engine->id + "' semantic API version/type mismatch");
        }
        auto evidence = probeRequired(factory, engine->requiredCapabilities, descriptor.evidence,
                                      "engine '" + engine->id + "'");
        result.engines.push_back({*engine, std::move(descriptor), std::move(evidence)});
    }

    for (const AdapterSpec* adapter : byAscendingId(spec.adapters)) {
        const auto found = adapterFactories_.find(adapter->kind);
        if (found == adapterFactories_.end()) {
            throw std::invalid_argument("missing adapter factory for '" + adapter->id + "'");
        }
        const IAdapterFactory& factory = *found->second;
        AdapterDescriptor descriptor = factory.descriptor();
        if (descriptor.kind != adapter->kind ||
            descriptor.semanticApiVersion != adapter->semanticApiVersion) {
            throw std::invalid_argument("adapter '" + adapter->id + "' semantic API version/type mismatch");
        }
        auto evidence = probeRequired(factory, adapter->requiredCapabilities, descriptor.evidence,
                                      "adapter '" + adapter->id + "'");
        result.adapters.push_back({*adapter, std::move(descriptor), std::move(evidence)});
    }

    // Hashed only once both lists are filled, because instantiate compares this value with a hash
    // over the finished result.
    result.capabilityEvidenceHash = capabilityEvidenceHash(result);
    resolved_ = true;
    return result;
}

// Throws instead of returning an empty pointer, so callers can dereference the result directly.
// The reference points at the map's own entry; a caller that must keep the factory copies the
// pointer.
const std::shared_ptr<IEngineFactory>& Registry::engineFactoryFor(EngineKind kind) const {
    const auto found = engineFactories_.find(kind);
    if (found == engineFactories_.end()) {
        throw std::out_of_range(kMissingMapKey);
    }
    return found->second;
}

const std::shared_ptr<IAdapterFactory>& Registry::adapterFactoryFor(AdapterKind kind) const {
    const auto found = adapterFactories_.find(kind);
    if (found == adapterFactories_.end()) {
        throw std::out_of_range(kMissingMapKey);
    }
    return found->second;
}

RunningSystem Registry::instantiate(const ResolvedSystem& resolved, TensorStore* store) const {
    // The flag belongs to this registry, so a manifest made by another one is refused while this
    // one has never resolved.
    if (!resolved_ || resolved.capabilityEvidenceHash != capabilityEvidenceHash(resolved)) {
        throw std::invalid_argument("resolved system manifest is stale or was mutated");
    }
    // Both checking loops finish before the first create call, so a changed factory, even that of
    // the last adapter, is found while nothing is running.
    for (const EngineResolution& engine : resolved.engines) {
        const IEngineFactory& factory = *engineFactoryFor(engine.spec.kind);
        if (factory.descriptor() != engine.descriptor) {
            throw std::invalid_argument("engine factory changed after resolve: " + engine.spec.id);
        }
        reprobe(factory, engine.resolvedEvidence,
                "engine probe evidence changed after resolve: " + engine.spec.id + ".");
    }
    for (const AdapterResolution& adapter : resolved.adapters) {
        const IAdapterFactory& factory = *adapterFactoryFor(adapter.spec.kind);
        if (factory.descriptor() != adapter.descriptor) {
            throw std::invalid_argument("adapter factory changed after resolve: " + adapter.spec.id);
        }
        reprobe(factory, adapter.resolvedEvidence,
                "adapter probe evidence changed after resolve: " + adapter.spec.id + ".");
    }

    auto live = std::make_unique<LiveSystem>();
    live->store = store;
    try {
        for (const EngineResolution& resolution : resolved.engines) {
            // This copy moves into the live record and keeps the factory alive with its engine. It
            // is declared before the engine, so if something below throws, the engine is destroyed
            // first.
            std::shared_ptr<IEngineFactory> factory = engineFactoryFor(resolution.spec.kind);
            std::unique_ptr<IEngine> engine = factory->create(resolution.spec, live->store);
            // The null test must stay first, as the others dereference the engine. Ports are
            // compared as a whole list, so a different order is refused too.
            if (!engine || engine->descriptor().kind != resolution.descriptor.kind ||
                engine->descriptor().semanticApiVersion != resolution.descriptor.semanticApiVersion ||
                engine->ports() != resolution.spec.ports) {
                throw std::runtime_error("live engine descriptor/ports differ from resolved graph: " +
                                         resolution.spec.id);
            }
            // Engines and adapters draw on one counter: from 1, two engines get epochs 1 and 2 and
            // the first adapter gets 3.
            const std::uint64_t epoch = live->nextEpoch++;
            try {
                engine->start(epoch);
            } catch (...) {
                // The engine is not in live yet, so the teardown below would not reach it;
                // whatever a failed start left behind is stopped here.
                engine->stop();
                throw;
            }
            live->engines.push_back({resolution, std::move(factory), std::move(engine), epoch});
        }
        for (const AdapterResolution& resolution : resolved.adapters) {
            std::shared_ptr<IAdapterFactory> factory = adapterFactoryFor(resolution.spec.kind);
            std::unique_ptr<IAdapter> adapter = factory->create(resolution.spec, live->adapterServices);
            // An adapter must report exactly these two ports, input first.
            const std::vector<PortSpec> expectedPorts{resolution.spec.input, resolution.spec.output};
            if (!adapter || adapter->ports() != expectedPorts ||
                adapter->descriptor().kind != resolution.descriptor.kind ||
                adapter->descriptor().semanticApiVersion != resolution.descriptor.semanticApiVersion) {
                throw std::runtime_error("live adapter descriptor differs from resolved graph: " +
                                         resolution.spec.id);
            }
            const std::uint64_t epoch = live->nextEpoch++;
            try {
                adapter->start(epoch);
            } catch (...) {
                adapter->stop();
                throw;
            }
            live->adapters.push_back({resolution, std::move(factory), std::move(adapter), epoch});
        }
    } catch (...) {
        // live holds just the components whose start succeeded. They are torn down and destroyed
        // before the original exception travels on.
        live->teardown();
        live.reset();
        throw;
    }
    return RunningSystem(std::move(live));
}

}  // namespace Trelvik::Core::Orchestration
