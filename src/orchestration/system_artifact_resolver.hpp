#pragma once
// What registers engine factories for the engines it serves, reading their verified artifacts. Each
// resolver builds its engines' definitions from the artifact bytes and hands the registry one factory
// per engine kind; the definitions it shares with that factory must stay alive as long as the factory.

#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

class Registry;
struct VerifiedSystemArtifacts;

class ISystemArtifactResolver {
public:
    virtual ~ISystemArtifactResolver() = default;
    virtual void registerFactories(const SystemSpec& spec, const VerifiedSystemArtifacts& artifacts,
                                   Registry& registry) = 0;
};

}  // namespace Trelvik::Core::Orchestration
