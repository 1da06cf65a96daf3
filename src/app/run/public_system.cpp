/*
 * Takes a system from verified artifacts to running engines and back. Construction verifies,
 * prepare fills the registry and resolves, start instantiates from that result, and stop destroys
 * the running system. State changes go through transition, which sets the state and logs it before
 * the observer is told, so an observer that throws leaves both in place.
 */
#include "app/run/public_system.hpp"

#include <stdexcept>
#include <utility>

namespace Trelvik::Core::Orchestration {

PublicSystem::PublicSystem(SystemSpec spec, const std::filesystem::path& manifestPath,
                           ISystemArtifactResolver& resolver)
    : PublicSystem(std::move(spec), manifestPath, resolver, nullptr) {}

// Verification reads the member `spec_`, as the parameter has been moved from by then; this needs
// `spec_` to be declared before `artifacts_`.
PublicSystem::PublicSystem(SystemSpec spec, const std::filesystem::path& manifestPath,
                           ISystemArtifactResolver& resolver, IPublicSystemObserver* observer)
    : spec_(std::move(spec)),
      artifacts_(verifySystemArtifacts(manifestPath, spec_)),
      resolver_(resolver),
      observer_(observer) {
    transition(PublicSystemState::ArtifactsVerified, "artifacts verified");
}

PublicSystem::~PublicSystem() {
    stop();
}

void PublicSystem::transition(PublicSystemState state, std::string text) {
    state_ = state;
    statusLog_.push_back({state, std::move(text)});
    if (observer_ != nullptr) {
        observer_->onStatus(spec_, artifacts_, statusLog_.back());
    }
}

void PublicSystem::prepare() {
    // Checked outside the try block, so a second call throws without marking a prepared or running
    // system as failed.
    if (state_ != PublicSystemState::ArtifactsVerified) {
        throw std::logic_error("public system can only be prepared once");
    }
    try {
        resolver_.registerFactories(spec_, artifacts_, registry_);
        resolved_ = registry_.resolve(spec_);
        transition(PublicSystemState::Prepared, "factories and capability evidence resolved");
    } catch (...) {
        transition(PublicSystemState::Failed, "prepare failed before engine start");
        throw;
    }
}

void PublicSystem::start(TensorStore* store) {
    if (state_ != PublicSystemState::Prepared || !resolved_) {
        throw std::logic_error("public system must be prepared before start");
    }
    try {
        running_ = registry_.instantiate(*resolved_, store);
        transition(PublicSystemState::Running, "all engines and adapters started");
    } catch (...) {
        // Matters when the observer throws on the Running event: the engines are already held in
        // `running_` and must be destroyed before the failure is reported.
        running_.reset();
        transition(PublicSystemState::Failed, "start failed and partial lifecycle was rolled back");
        throw;
    }
}

void PublicSystem::stop() noexcept {
    if (!running_) {
        return;
    }
    // The engines are gone before the observer is told. The observer must not throw here, as
    // noexcept would end the process.
    running_.reset();
    transition(PublicSystemState::Stopped, "all engines and adapters stopped");
}

const ResolvedSystem& PublicSystem::resolvedSystem() const {
    if (!resolved_) {
        throw std::logic_error("public system is not prepared");
    }
    return *resolved_;
}

LiveSystem& PublicSystem::liveSystem() const {
    if (!running_ || !running_->holdsSystem() || state_ != PublicSystemState::Running) {
        throw std::logic_error("public system is not running");
    }
    return running_->live();
}

}  // namespace Trelvik::Core::Orchestration
