#pragma once
// Turns a declared system into running engines. Resolvers register one engine factory per engine
// kind; resolve validates the spec and binds every engine to its factory with verified capability
// evidence; instantiate checks that nothing changed since, creates the engines and starts them with
// epochs 1..n in ascending id order, then the adapters.
//
// Once a resolve has succeeded the registry is closed to registrations. The registry shares ownership
// of its factories with every live engine they made.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "orchestration/adapter.hpp"
#include "orchestration/engine.hpp"
#include "orchestration/live_system.hpp"
#include "orchestration/resolved_system.hpp"
#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

class TensorStore;

class Registry {
public:
    // At most one factory per engine kind and per identity; refused after a successful resolve.
    void registerEngineFactory(std::shared_ptr<IEngineFactory> factory);

    // Raises the spec's first validation finding, or the first engine or adapter that has no
    // factory or whose capabilities are not verified. May be called again; resolves afresh.
    ResolvedSystem resolve(const SystemSpec& spec);

    // `resolved` must be unchanged since resolve and every factory must still answer as it did then.
    // A failed instantiate leaves nothing running. The store must outlive the returned system.
    RunningSystem instantiate(const ResolvedSystem& resolved, TensorStore* store) const;

    bool isResolved() const noexcept { return resolved_; }

private:
    const std::shared_ptr<IEngineFactory>& engineFactoryFor(EngineKind kind) const;
    const std::shared_ptr<IAdapterFactory>& adapterFactoryFor(AdapterKind kind) const;

    bool resolved_ = false;
    std::map<EngineKind, std::shared_ptr<IEngineFactory>> engineFactories_;
    // Nothing registers adapter factories (so a declared adapter never resolves); resolution and
    // instantiation are ready for them.
    std::map<AdapterKind, std::shared_ptr<IAdapterFactory>> adapterFactories_;
    std::set<std::string> engineIdentities_;
};

}  // namespace Trelvik::Core::Orchestration
