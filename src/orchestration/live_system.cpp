/*
 * Looks up, stops and destroys the engines and adapters of a running system. Shutdown has two
 * phases: teardown stops everything while all the objects still exist, then the LiveSystem
 * destructor frees them. That destructor calls no stop itself, so RunningSystem's reset runs both
 * phases in order, and its destructor and move assignment go through reset.
 */
#include "orchestration/live_system.hpp"

#include <stdexcept>
#include <string>

namespace Trelvik::Core::Orchestration {
namespace {

// Returns the first entry whose resolved spec id matches; `what` only words the error.
template <typename Entry>
const Entry& findLive(const std::vector<Entry>& entries, std::string_view id, std::string_view what) {
    for (const Entry& entry : entries) {
        if (entry.resolution.spec.id == id) {
            return entry;
        }
    }
    throw std::out_of_range("unknown running " + std::string(what) + " '" + std::string(id) + "'");
}

// Each entry's engine or adapter goes before its factory reference.
template <typename Entry, typename Member>
void destroyFirstToLast(std::vector<Entry>& entries, Member Entry::*owned) {
    // The standard leaves a vector's element destruction order unspecified, so this loop fixes it.
    for (Entry& entry : entries) {
        (entry.*owned).reset();
        entry.factory.reset();
    }
    entries.clear();
}

}  // namespace

LiveSystem::~LiveSystem() {
    destroyFirstToLast(adapters, &LiveAdapter::adapter);
    destroyFirstToLast(engines, &LiveEngine::engine);
}

IEngine& LiveSystem::engine(std::string_view id) const {
    return *findLive(engines, id, "engine").engine;
}

std::uint64_t LiveSystem::engineEpoch(std::string_view id) const {
    return findLive(engines, id, "engine").epoch;
}

IAdapter& LiveSystem::adapter(std::string_view id) const {
    return *findLive(adapters, id, "adapter").adapter;
}

std::uint64_t LiveSystem::adapterEpoch(std::string_view id) const {
    return findLive(adapters, id, "adapter").epoch;
}

void LiveSystem::teardown() noexcept {
    for (auto it = adapters.rbegin(); it != adapters.rend(); ++it) {
        if (it->adapter) {
            it->adapter->stop();
        }
    }
    // Engines started as A, B, C stop as C, B, A.
    for (auto it = engines.rbegin(); it != engines.rend(); ++it) {
        if (it->engine) {
            it->engine->stop();
        }
    }
}

RunningSystem& RunningSystem::operator=(RunningSystem&& other) noexcept {
    if (this != &other) {
        // Moving the pointer alone would destroy the old system without stopping it.
        reset();
        live_ = std::move(other.live_);
    }
    return *this;
}

RunningSystem::~RunningSystem() {
    reset();
}

void RunningSystem::reset() noexcept {
    if (live_) {
        live_->teardown();
        live_.reset();
    }
}

}  // namespace Trelvik::Core::Orchestration
