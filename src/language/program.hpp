#pragma once
// The root of the syntax tree: everything one circuit-language source declares. The Program owns every
// record by value; records refer to each other only by name, resolved later by the analyzer and the
// topology builder, which read the tree through const access. All vectors keep source order; all
// strings are the bytes the lexer produced.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "language/construct_records.hpp"
#include "language/experiment_records.hpp"
#include "language/modulation_records.hpp"
#include "language/neuron_records.hpp"
#include "language/runtime2_records.hpp"
#include "language/scope_records.hpp"

namespace Trelvik::Core::Quelna {

// One runtime capability the source asks for, explicitly or implied by what it declares.
struct CapabilityRequirement {
    std::string feature;     // "requires", or the construct kind or phrase that implies it
    std::string capability;  // as written or as implied
    std::int32_t line = 0;   // of the requires keyword, the construct's kind keyword or the field
    // The version as read (1 unless written). Kept at full width, so a version beyond 32 bits can never
    // read as a supported one.
    std::int64_t version = 1;
};

struct Program {
    std::optional<std::string> version;               // of the `quelna "<version>";` pragma
    std::optional<std::string> runtime;               // of the `runtime "<name>";` pragma
    std::int32_t runtimeLine = 0;                     // line of the runtime keyword; 0 without the pragma
    std::optional<std::uint64_t> seed;                // the last top-level seed statement
    std::vector<CapabilityRequirement> requirements;  // explicit and implied, in the order met
    std::vector<NeuronDecl> neurons;
    std::vector<PopulationDecl> populations;
    std::vector<CircuitDecl> circuits;
    std::vector<ConstructDecl> constructs;
    std::vector<ControllerDecl> controllers;
    std::vector<ModuleDecl> modules;
    std::vector<NetworkDecl> networks;
    std::vector<BrainDecl> brains;
    std::vector<PlasticityDecl> plasticities;
    std::vector<CompetitionDecl> competitions;
    std::vector<SourceDecl> sources;
    std::vector<ChemistryDecl> chemistries;  // one per chemistry block
    std::vector<EventDecl> events;
    std::vector<Runtime2Construct> runtimeConstructs;
    std::vector<StimulusDecl> stimuli;
    std::vector<ExperimentDecl> experiments;
};

}  // namespace Trelvik::Core::Quelna
