#pragma once
// The five scopes: named bodies that compose neurons and other scopes. Each item kind of a body goes to
// its own vector, so items of one kind keep source order while the order between kinds is not kept.
// The parser accepts an item in a scope exactly when the scope's record holds the list the item is filed
// in (bind and control go with the network's polarization controls): a list added here is an item the
// scope then accepts.

#include <optional>
#include <string>
#include <vector>

#include "language/behaviour_records.hpp"
#include "language/neuron_records.hpp"
#include "language/scope_items.hpp"

namespace Trelvik::Core::Quelna {

struct BrainDecl {
    std::string name;
    std::vector<UseDecl> uses;
    std::vector<ConnectDecl> connects;
    std::vector<CompeteDecl> competes;
    std::vector<GrowthDecl> growths;
    std::vector<PublishDecl> publishes;
    std::vector<std::string> subscribes;  // channel names
};

struct NetworkDecl {
    std::string name;
    std::vector<UseDecl> uses;
    std::vector<ConnectDecl> connects;  // from connect, bind and control items
    std::vector<CompeteDecl> competes;
    std::vector<GrowthDecl> growths;
    std::vector<OutputDecl> outputs;
    std::vector<PolarizationControlDecl> polarizationControls;
};

struct ModuleDecl {
    std::string name;
    std::vector<NeuronGroupDecl> groups;  // the entries of all neurons blocks
    std::vector<ConnectDecl> connects;
    std::vector<IgnitionDecl> ignitions;
    std::vector<MemoryDecl> memories;
    std::vector<LearningDecl> learnings;
    std::vector<FocusDecl> focuses;
    std::vector<GrowthDecl> growths;
    std::vector<OnEventDecl> handlers;
    std::vector<PublishDecl> publishes;
    std::vector<std::string> subscribes;
    std::vector<ClampDecl> clamps;
    std::vector<DecayDecl> decays;
    std::vector<UseDecl> uses;
    std::optional<PolarizeDecl> polarize;  // a later polarize item replaces an earlier one
};

struct CircuitDecl {
    std::string name;
    std::vector<UseDecl> uses;
    std::vector<ConnectDecl> connects;
    std::vector<LearningDecl> learnings;
    std::vector<GrowthDecl> growths;
    std::vector<IgnitionDecl> ignitions;
    std::vector<FocusDecl> focuses;
    std::vector<ClampDecl> clamps;
    std::vector<PublishDecl> publishes;
    std::vector<std::string> subscribes;
};

struct PopulationDecl {
    std::string name;
    std::vector<NeuronGroupDecl> groups;
    std::vector<ConnectDecl> connects;
    std::vector<LearningDecl> learnings;
    std::vector<GrowthDecl> growths;
    std::vector<ClampDecl> clamps;
    std::vector<PublishDecl> publishes;
    std::vector<std::string> subscribes;
};

}  // namespace Trelvik::Core::Quelna
