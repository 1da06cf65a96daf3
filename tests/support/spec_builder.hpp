#pragma once
// A fluent builder of SystemSpecs for tests. Everything it makes is valid by default: ports are
// "Tensor/1" float32 [1] on the external clock, connections have capacity 1 and the blocking policy,
// adapters have a config hash (and a weight hash when parameterized), and every declaration gets its
// own location in "test.quelna" (line n for the n-th item made). Modifiers such as delay() or stateful()
// apply to the item made last; the last*() accessors give the raw record for anything else.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration::Testing {

inline constexpr const char* kTestSpecFile = "test.quelna";

// A complete embedding space that agrees with the port's last dimension and element type.
EmbeddingSpaceId embeddingSpaceFor(const PortSpec& port);

class SpecBuilder {
public:
    explicit SpecBuilder(std::string name = "test_system");

    // A JORV engine "cortex" (output "state" [4], input "advice" [4]) and a transformer "narrator" (input
    // "state" [4], output "proposal" [4]) wired both ways, the report contract "summary" over
    // cortex.state with the vocabulary yes/no/unsure, and the proposal return "summary_return" into
    // cortex.advice with the task "steer".
    static SpecBuilder reportLoop(std::string name = "report_system");

    SpecBuilder& engine(std::string id, EngineKind kind = EngineKind::Sync);
    SpecBuilder& input(std::string id, std::vector<std::uint64_t> shape = {1}, DType dtype = DType::Float32);
    SpecBuilder& output(std::string id, std::vector<std::uint64_t> shape = {1}, DType dtype = DType::Float32);
    // Makes the last port an "Embedding/1" port with a consistent embedding space.
    SpecBuilder& embedding();

    // Both ports share the shape and type; Linear, Mlp and code 5 get a weight hash.
    SpecBuilder& adapter(std::string id, AdapterKind kind = AdapterKind::Identity,
                         std::vector<std::uint64_t> shape = {1}, DType dtype = DType::Float32);
    SpecBuilder& stateful(bool value = true);
    SpecBuilder& latency(std::int64_t ns);

    SpecBuilder& connect(std::string id, EndpointSpec from, EndpointSpec to);
    SpecBuilder& through(std::string adapterId);
    SpecBuilder& delay(std::int64_t ns);
    SpecBuilder& capacity(std::optional<std::uint64_t> value);
    SpecBuilder& overflow(std::optional<OverflowPolicy> policy);
    SpecBuilder& realtimeLossy(bool value = true);

    // maxTokens 16, both thresholds 0.5; `uncertain` defaults to the last vocabulary item.
    SpecBuilder& reportContract(std::string id, std::string transformer, std::vector<EndpointSpec> inputs,
                                std::vector<std::string> vocabulary = {"yes", "no", "unsure"},
                                std::optional<std::string> uncertain = std::nullopt);
    // ttl 1 ms.
    SpecBuilder& proposalReturn(std::string id, std::string contract, EndpointSpec target,
                                std::vector<std::string> tasks = {"steer"});

    EngineSpec& lastEngine();
    PortSpec& lastPort();
    AdapterSpec& lastAdapter();
    ConnectionSpec& lastConnection();
    ReportContractSpec& lastReportContract();
    ProposalReturnSpec& lastProposalReturn();

    SystemSpec& spec() { return spec_; }
    const SystemSpec& build() const { return spec_; }

private:
    SourceLocation nextLocation();
    SpecBuilder& port(std::string id, PortDirection direction, std::vector<std::uint64_t> shape, DType dtype);

    SystemSpec spec_;
    std::int32_t nextLine_ = 1;
};

}  // namespace Trelvik::Core::Orchestration::Testing
