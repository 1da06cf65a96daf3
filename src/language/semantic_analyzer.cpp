#include "language/semantic_analyzer.hpp"

#include <array>

namespace Trelvik::Core::Quelna {

std::string_view useLevelName(UseLevel level) {
    static constexpr std::array<std::string_view, kUseLevelCount> kNames{
        "neuron", "population", "circuit", "module", "network", "construct", "controller",
    };
    const auto code = static_cast<std::int32_t>(level);
    if (code < 0 || static_cast<std::size_t>(code) >= kNames.size()) {
        return "?";
    }
    return kNames[static_cast<std::size_t>(code)];
}

std::string joinEndpointPath(const std::vector<std::string>& path) {
    std::string joined;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) {
            joined += '.';
        }
        joined += path[i];
    }
    return joined;
}

SemanticAnalyzer::SemanticAnalyzer(const Program& program, Runtime::RuntimeKind runtimeKind)
    : program(program), runtimeKind(runtimeKind) {}

AnalysisResult SemanticAnalyzer::analyze() {
    validateCapabilities();
    declareSymbols();
    checkTypes();
    checkAllScopeConnections();
    checkNetworks();
    checkBrainConnections();
    checkConstructs();
    checkControllers();
    buildControllerGraph();
    checkChannels();
    checkCompetitions();
    checkPlasticityRules();
    checkChemistry();
    checkExperiments();
    return AnalysisResult{errors, warnings, resolvedEndpoints};
}

template <typename Decl>
void SemanticAnalyzer::declareUnique(SymbolTable<Decl>& table, const std::string& name, const Decl& record,
                                     std::string_view kindWord) {
    if (!table.try_emplace(name, &record).second) {
        error("duplicitni " + std::string(kindWord) + " '" + name + "'");
    }
}

namespace {

template <typename Decl, typename Declare>
void declareAll(const std::vector<Decl>& decls, Declare&& declare) {
    for (const Decl& decl : decls) {
        declare(decl);
    }
}

}  // namespace

void SemanticAnalyzer::declareSymbols() {
    declareAll(program.neurons,
               [&](const NeuronDecl& d) { declareUnique(neuronTable, d.name, d, "neuron"); });
    declareAll(program.populations,
               [&](const PopulationDecl& d) { declareUnique(populationTable, d.name, d, "population"); });
    declareAll(program.circuits,
               [&](const CircuitDecl& d) { declareUnique(circuitTable, d.name, d, "circuit"); });
    declareAll(program.constructs,
               [&](const ConstructDecl& d) { declareUnique(constructTable, d.name, d, "construct"); });
    declareAll(program.controllers,
               [&](const ControllerDecl& d) { declareUnique(controllerTable, d.name, d, "controller"); });
    declareAll(program.modules,
               [&](const ModuleDecl& d) { declareUnique(moduleTable, d.name, d, "module"); });
    declareAll(program.networks,
               [&](const NetworkDecl& d) { declareUnique(networkTable, d.name, d, "network"); });
    declareAll(program.brains, [&](const BrainDecl& d) { declareUnique(brainTable, d.name, d, "brain"); });
}

void SemanticAnalyzer::checkTypes() {
    auto checkUses = [this](const std::vector<UseDecl>& uses, const std::string& label) {
        for (const UseDecl& use : uses) {
            checkUseType(use, label);
        }
    };
    for (const PopulationDecl& population : program.populations) {
        checkGroupTypes(population.groups, "population '" + population.name + "'");
    }
    for (const ModuleDecl& module : program.modules) {
        const std::string label = "module '" + module.name + "'";
        checkGroupTypes(module.groups, label);
        checkUses(module.uses, label);
    }
    for (const CircuitDecl& circuit : program.circuits) {
        checkUses(circuit.uses, "circuit '" + circuit.name + "'");
    }
    for (const ConstructDecl& construct : program.constructs) {
        const std::string label = "construct '" + construct.name + "'";
        checkGroupTypes(construct.groups, label);
        checkUses(construct.uses, label);
    }
    for (const ControllerDecl& controller : program.controllers) {
        const std::string label = "controller '" + controller.name + "'";
        checkGroupTypes(controller.groups, label);
        checkUses(controller.uses, label);
    }
    for (const NetworkDecl& network : program.networks) {
        checkUses(network.uses, "network '" + network.name + "'");
    }
    for (const BrainDecl& brain : program.brains) {
        checkUses(brain.uses, "brain '" + brain.name + "'");
    }
}

// Step 7: the construct rows come first (still to be built); the argument checks of every use item
// close the step.
void SemanticAnalyzer::checkConstructs() {
    checkAllUsesArguments();
}

// Steps 8 to 14 are the later check families; each stays empty until its checks are built, so the
// order of the steps is already fixed here.
void SemanticAnalyzer::checkControllers() {}
void SemanticAnalyzer::buildControllerGraph() {}
void SemanticAnalyzer::checkChannels() {}
void SemanticAnalyzer::checkCompetitions() {}
void SemanticAnalyzer::checkPlasticityRules() {}
void SemanticAnalyzer::checkChemistry() {}
void SemanticAnalyzer::checkExperiments() {}

}  // namespace Trelvik::Core::Quelna
