/*
 * Prepares the transformer engines of a system and later writes reports with them. Registration
 * builds a definition per transformer engine, keeps them in a shared map and registers a single
 * factory whose maker reads that map. Report generation looks up the same map, so runtimes and
 * reports use the same model and seed, and registration has to come before it.
 */
#include "transformer/artifact/transformer_artifact_resolver.hpp"

#include <stdexcept>
#include <utility>

#include "orchestration/registry.hpp"
#include "platform/thread_count.hpp"
#include "orchestration/runtime_engine_factory.hpp"
#include "report/transformer_report.hpp"
#include "transformer/artifact/report_return_bindings.hpp"
#include "transformer/artifact/scheduled_transformer_factory.hpp"
#include "transformer/artifact/transformer_runtime_adapter.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

constexpr const char* kFactoryIdentity = "quelna-transformer-artifact-v1";

// The program's thread count (QUELNA_THREADS, checked at start); the engines' bits do not depend on it.
Quelna::TransformerThreads programThreads() {
    return Quelna::TransformerThreads{Platform::threadCount()};
}

std::map<std::string, ProbeEvidence> factoryEvidence() {
    return {{"execute", ProbeEvidence{kProbeRuntimeVerified, "TransformerArtifactResolver", 1,
                                      "quelna-transformer-runtime-v1+quelna-report-prompt-canonical-v1"}}};
}

// Report return routes of every transformer engine, empty for one without returns; the first record
// of an engine id wins.
std::map<Id<EngineTag>, ReportRoutes> reportRoutes(const SystemSpec& spec) {
    std::map<Id<EngineTag>, ReportRoutes> routes;
    for (const EngineSpec& engine : spec.engines) {
        if (engine.kind == EngineKind::Transformer) {
            routes.emplace(Id<EngineTag>(engine.id), collectReportReturnBindings(spec, engine));
        }
    }
    return routes;
}

// The outer map has an entry for an engine without returns too, so its being non-empty says
// nothing; the inner maps have to be looked at.
bool anyRoutes(const std::map<Id<EngineTag>, ReportRoutes>& routes) {
    for (const auto& [engine, connections] : routes) {
        if (!connections.empty()) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The shared map exists from the start but is empty, so a report asked for before registration
// fails as not prepared.
TransformerArtifactResolver::TransformerArtifactResolver(std::string replayIdentity)
    : shared_(std::make_shared<Shared>()), replayIdentity_(std::move(replayIdentity)) {}

void TransformerArtifactResolver::registerFactories(const SystemSpec& spec, const VerifiedSystemArtifacts& artifacts,
                                                    Registry& registry) {
    std::map<Id<EngineTag>, TransformerEngineDefinition> definitions;
    bool any = false;
    for (const EngineSpec& engine : spec.engines) {
        if (engine.kind != EngineKind::Transformer) {
            continue;
        }
        any = true;
        const VerifiedEngineArtifacts* entry = artifacts.findEngine(engine.id);
        // Thrown while the definitions are still local, so the shared map and the registry are
        // left as they were.
        if (entry == nullptr) {
            throw std::invalid_argument("verified transformer artifact binding is missing");
        }
        definitions.emplace(Id<EngineTag>(engine.id), buildTransformerEngineConfig(spec, engine, *entry));
    }
    // A system without transformer engines registers no factory and leaves earlier definitions in
    // place.
    if (!any) {
        return;
    }
    // The map's content is replaced, not the shared object, so makers handed out by an earlier
    // call read the new definitions as well.
    shared_->definitions = std::move(definitions);

    std::map<Id<EngineTag>, RuntimeMapping> mappings;
    for (const auto& [engine, definition] : shared_->definitions) {
        // Copied, since the factory takes the mappings over while the definitions stay behind for
        // the maker.
        mappings.emplace(engine, definition.mapping);
    }
    // The maker holds the shared map, so the definitions outlive the resolver while the factory lives.
    RuntimeMaker maker = [shared = shared_](const EngineSpec& engine) -> std::unique_ptr<Runtime::IRuntime> {
        const TransformerEngineDefinition& definition = shared->definitions.at(Id<EngineTag>(engine.id));
        return std::make_unique<Quelna::TransformerRuntimeAdapter>(definition.model, definition.seed,
                                                                   programThreads());
    };
    auto factory = std::make_shared<RuntimeEngineFactory>(EngineKind::Transformer, kFactoryIdentity,
                                                          std::move(mappings), std::move(maker), factoryEvidence(),
                                                          replayIdentity_);
    std::map<Id<EngineTag>, ReportRoutes> routes = reportRoutes(spec);
    // Wrapping is decided for the whole system: one engine with returns is enough, and the
    // scheduled factory then hands the other engines through unwrapped.
    if (!anyRoutes(routes)) {
        registry.registerEngineFactory(std::move(factory));
        return;
    }
    registry.registerEngineFactory(
        std::make_shared<ScheduledTransformerFactory>(std::move(factory), std::move(routes), replayIdentity_));
}

std::string TransformerArtifactResolver::generateTransformerReport(const Id<EngineTag>& engine,
                                                                   const ReportContractSpec& contract,
                                                                   std::span<const CommittedReportInput> inputs) {
    const auto found = shared_->definitions.find(engine);
    // Same message as the free function gives for a missing model or tokenizer, so callers see one
    // fault for both cases.
    if (found == shared_->definitions.end()) {
        throw std::invalid_argument("report transformer/tokenizer is not prepared");
    }
    const TransformerEngineDefinition& definition = found->second;
    // The qualifier is needed: the bare name would find this member function, which hides the free
    // one.
    return Orchestration::generateTransformerReport(
        engine, ReportTransformer{definition.model, definition.tokenizer, definition.seed}, contract, inputs,
        programThreads());
}

}  // namespace Trelvik::Core::Orchestration
