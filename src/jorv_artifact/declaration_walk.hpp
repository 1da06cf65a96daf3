#pragma once
// The general JORV declarations of one kind, in declaration order, as pointers into the topology,
// which must outlive the list.

#include <string_view>
#include <vector>

#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Orchestration {

inline std::vector<const Quelna::RuntimeConfigBlock*> declarationsOfKind(const Quelna::RuntimeTopology& topology,
                                                                         std::string_view kind) {
    std::vector<const Quelna::RuntimeConfigBlock*> found;
    for (const Quelna::RuntimeConfigBlock& declaration : topology.runtimeConstructs) {
        if (declaration.kind == kind) {
            found.push_back(&declaration);
        }
    }
    return found;
}

// The fields of that name, in order, as pointers into the declaration.
inline std::vector<const Quelna::RuntimeConfigField*> fieldsNamed(const Quelna::RuntimeConfigBlock& declaration,
                                                                  std::string_view name) {
    std::vector<const Quelna::RuntimeConfigField*> found;
    for (const Quelna::RuntimeConfigField& field : declaration.fields) {
        if (field.name == name) {
            found.push_back(&field);
        }
    }
    return found;
}

}  // namespace Trelvik::Core::Orchestration
