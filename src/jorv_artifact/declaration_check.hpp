#pragma once
// The check of a topology's JORV declarations against the table of kinds, run before any of them is
// read for its values: every kind is known, no (kind, name) pair repeats, a singleton kind occurs at
// most once, and every field list, bodies included, holds only allowed names, no repeated name that
// may not repeat, and a body exactly where the table gives one. It throws std::invalid_argument at the
// first fault and changes nothing.
//
// Field bodies nest no deeper than the circuit-language parser allows, so the check recurses freely.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jorv_artifact/declaration_schema.hpp"
#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Orchestration {

// What one validateDeclarations call has seen so far; the table and the singleton kinds are borrowed.
struct DeclarationCheckContext {
    const DeclarationSchema& schema;
    const std::set<std::string, std::less<>>& singletonKinds;
    std::set<std::pair<std::string, std::string>> seenDeclarations;  // (kind, name)
    std::set<std::string, std::less<>> seenSingletons;
};

// Neuron declarations first, then the general declarations, each in order.
void validateDeclarations(const Quelna::RuntimeTopology& topology);

void validateDeclaration(DeclarationCheckContext& context, const Quelna::RuntimeConfigBlock& declaration);

// `path` names the list in messages: "synapse fast", or "field grid.axis" inside a body.
void checkDeclarationFields(const std::vector<Quelna::RuntimeConfigField>& fields, const FieldSchema& schema,
                            std::string_view path);

}  // namespace Trelvik::Core::Orchestration
