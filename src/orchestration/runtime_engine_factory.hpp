#pragma once
// The engine factory that wraps runtimes: for each engine of its kind it calls its maker for an
// IRuntime and builds a RuntimeEngine over it with that engine's mapping. A resolver constructs one
// per engine kind it serves and registers it; the registry and every engine it made share it, and its
// mappings and maker live as long as it does.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "orchestration/engine.hpp"
#include "orchestration/id.hpp"
#include "orchestration/runtime_engine.hpp"
#include "orchestration/runtime_interface.hpp"
#include "orchestration/runtime_mapping.hpp"

namespace Trelvik::Core::Orchestration {

using RuntimeMaker = std::function<std::unique_ptr<Runtime::IRuntime>(const EngineSpec&)>;

class RuntimeEngineFactory final : public IEngineFactory {
public:
    // std::invalid_argument "invalid runtime engine factory" for an empty maker or identity. The
    // replay identity is stamped on every publication of the engines it makes.
    RuntimeEngineFactory(EngineKind kind, std::string identity,
                         std::map<Id<EngineTag>, RuntimeMapping> mappings, RuntimeMaker maker,
                         std::map<std::string, ProbeEvidence> evidence,
                         std::string replayIdentity = std::string(kDefaultRuntimeReplayIdentity));

    EngineDescriptor descriptor() const override { return descriptor_; }
    // A capability without evidence answers {unsupported, "runtime-engine", 1, "unsupported"}.
    ProbeEvidence probeCapability(std::string_view capability) const override;
    // std::invalid_argument "runtime engine factory kind/services mismatch" for another kind or a null
    // store, "runtime engine mapping missing for '<id>'" for an engine without mapping; errors of the
    // maker pass through.
    std::unique_ptr<IEngine> create(const EngineSpec& spec, TensorStore* const& store) override;

private:
    EngineDescriptor descriptor_;
    std::map<Id<EngineTag>, RuntimeMapping> mappings_;
    RuntimeMaker maker_;
    std::string replayIdentity_;
};

}  // namespace Trelvik::Core::Orchestration
