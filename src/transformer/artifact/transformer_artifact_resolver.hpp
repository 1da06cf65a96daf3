#pragma once
// Turns every declared transformer engine into a TransformerEngineDefinition at prepare and registers
// one runtime engine factory for all of them, whose engines run a TransformerRuntimeAdapter each. When
// some engine returns reports into the system, that factory is wrapped in a ScheduledTransformerFactory,
// which puts a ScheduledReportEngine around each engine with returns. The
// definitions live in a map shared by the resolver and that factory: it lives until the last of them
// is destroyed, and after registerFactories it is only read.

#include <map>
#include <memory>
#include <span>
#include <string>

#include "orchestration/runtime_engine.hpp"
#include "transformer/artifact/transformer_engine_definition.hpp"
#include "transformer/artifact/transformer_report_resolver.hpp"

namespace Trelvik::Core::Orchestration {

class TransformerArtifactResolver final : public ITransformerArtifactResolver {
public:
    struct Shared {
        std::map<Id<EngineTag>, TransformerEngineDefinition> definitions;
    };

    // The factory's engines stamp `replayIdentity` on their publications and work events.
    explicit TransformerArtifactResolver(std::string replayIdentity = std::string(kDefaultRuntimeReplayIdentity));

    // Builds every transformer engine's definition in declaration order, then registers the factory
    // "quelna-transformer-artifact-v1". std::invalid_argument "verified transformer artifact binding is
    // missing" for an engine without artifacts; the definition builder's errors pass through. A system
    // without transformer engines registers nothing and leaves the shared map as it was.
    void registerFactories(const SystemSpec& spec, const VerifiedSystemArtifacts& artifacts,
                           Registry& registry) override;

    // The label of one report by the engine over the committed inputs (see transformer_report.hpp);
    // std::invalid_argument "report transformer/tokenizer is not prepared" for an engine without a
    // definition or tokenizer.
    std::string generateTransformerReport(const Id<EngineTag>& engine, const ReportContractSpec& contract,
                                          std::span<const CommittedReportInput> inputs) override;

    const Shared& shared() const noexcept { return *shared_; }

private:
    std::shared_ptr<Shared> shared_;
    std::string replayIdentity_;
};

}  // namespace Trelvik::Core::Orchestration
