#pragma once
// The lifecycle of one user system: it owns the validated spec, the verified artifacts, the registry,
// the resolved system and the running engines, and moves through artifacts verified -> prepared ->
// running -> stopped, or to failed when prepare or start fails. Every state change is appended to a
// status log and told to an optional observer. It never builds engines itself: the resolver registers
// factories into its registry, and the registry resolves and instantiates them.
//
// The resolver and the observer are not owned and must outlive the public system. Single-threaded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/manifest/system_artifacts.hpp"
#include "orchestration/live_system.hpp"
#include "orchestration/registry.hpp"
#include "orchestration/resolved_system.hpp"
#include "orchestration/system_artifact_resolver.hpp"

namespace Trelvik::Core::Orchestration {

enum class PublicSystemState : std::uint8_t {
    ArtifactsVerified = 0,
    Prepared = 1,
    Running = 2,
    Stopped = 3,
    Failed = 4,
};

struct PublicSystemEvent {
    PublicSystemState state = PublicSystemState::ArtifactsVerified;
    std::string text;

    friend bool operator==(const PublicSystemEvent&, const PublicSystemEvent&) = default;
};

class IPublicSystemObserver {
public:
    virtual ~IPublicSystemObserver() = default;
    // Called after each event is appended to the log; `event` is its new last entry.
    virtual void onStatus(const SystemSpec& spec, const VerifiedSystemArtifacts& artifacts,
                          const PublicSystemEvent& event) = 0;
};

class PublicSystem {
public:
    // `spec` must be valid. Verifies the manifest against it; a failure leaves nothing constructed and
    // tells the observer nothing.
    PublicSystem(SystemSpec spec, const std::filesystem::path& manifestPath,
                 ISystemArtifactResolver& resolver);
    PublicSystem(SystemSpec spec, const std::filesystem::path& manifestPath,
                 ISystemArtifactResolver& resolver, IPublicSystemObserver* observer);
    PublicSystem(const PublicSystem&) = delete;
    PublicSystem& operator=(const PublicSystem&) = delete;
    ~PublicSystem();

    // Once, from artifacts verified: the resolver registers its factories and the registry resolves.
    // A failure moves to failed and propagates unchanged.
    void prepare();
    // Once, after a successful prepare; `store` goes to every factory and must outlive the engines.
    void start(TensorStore* store);
    // Stops adapters, then engines, in reverse order of start; does nothing unless running.
    void stop() noexcept;

    // Available from a successful resolve on, also after a failed start and after stop.
    const ResolvedSystem& resolvedSystem() const;
    // Only while running.
    LiveSystem& liveSystem() const;

    PublicSystemState state() const noexcept { return state_; }
    const std::vector<PublicSystemEvent>& statusLog() const noexcept { return statusLog_; }
    const SystemSpec& spec() const noexcept { return spec_; }
    const VerifiedSystemArtifacts& artifacts() const noexcept { return artifacts_; }

private:
    void transition(PublicSystemState state, std::string text);

    SystemSpec spec_;
    VerifiedSystemArtifacts artifacts_;
    ISystemArtifactResolver& resolver_;
    IPublicSystemObserver* observer_;
    Registry registry_;
    std::optional<ResolvedSystem> resolved_;
    std::optional<RunningSystem> running_;
    PublicSystemState state_ = PublicSystemState::ArtifactsVerified;
    std::vector<PublicSystemEvent> statusLog_;
};

}  // namespace Trelvik::Core::Orchestration
