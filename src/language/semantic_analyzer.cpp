/*
 * Runs the checks of a parsed program in one fixed sequence and gathers their findings. Declared
 * names are first filed in one symbol table per kind, and later steps resolve names through those
 * tables. Each step appends to the shared error and warning lists, so a fault in one step does not
 * stop the next, and the lists are copied into the result at the end.
 */
#include "language/semantic_analyzer.hpp"

#include <array>

#include "language/analysis_text.hpp"

namespace Trelvik::Core::Quelna {

std::string_view useLevelName(UseLevel level) {
    // The code is the index, so the words must stand in the order of the enum's codes.
    static constexpr std::array<std::string_view, kUseLevelCount> kNames{
        "neuron", "population", "circuit", "module", "network", "construct", "controller",
    };
    const auto code = static_cast<std::int32_t>(level);
    // The enum can hold any 32-bit code, so the range is tested before indexing: 6 gives
    // "controller", while 7 and -1 give "?".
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
    // Must run before the steps that look names up, since a lookup in an unfilled table finds
    // nothing.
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
    // try_emplace keeps the record already filed, so after a duplicate the name still resolves to
    // its first declaration.
    if (!table.try_emplace(name, &record).second) {
        error(joinText({"duplicitni ", kindWord, " '", name, "'"}));
    }
}

template <typename Decl>
void SemanticAnalyzer::declareAll(const std::vector<Decl>& decls, SymbolTable<Decl>& table,
                                  std::string_view kindWord) {
    // Taken by reference because the table stores the address; a copy would leave a dangling
    // pointer.
    for (const Decl& decl : decls) {
        declareUnique(table, decl.name, decl, kindWord);
    }
}

// Each kind has its own table, so a neuron and a population may share a name without a finding
// here.
void SemanticAnalyzer::declareSymbols() {
    declareAll(program.neurons, neuronTable, "neuron");
    declareAll(program.populations, populationTable, "population");
    declareAll(program.circuits, circuitTable, "circuit");
    declareAll(program.constructs, constructTable, "construct");
    declareAll(program.controllers, controllerTable, "controller");
    declareAll(program.modules, moduleTable, "module");
    declareAll(program.networks, networkTable, "network");
    declareAll(program.brains, brainTable, "brain");
}

template <typename Scope>
void SemanticAnalyzer::checkScopeTypes(const std::vector<Scope>& scopes, std::string_view kindWord) {
    for (const Scope& scope : scopes) {
        const std::string label = scopeLabel(kindWord, scope.name);
        // Scopes lacking the list compile without the check: a population has groups but no uses,
        // a brain uses but no groups.
        if constexpr (requires { scope.groups; }) {
            checkGroupTypes(scope.groups, label);
        }
        if constexpr (requires { scope.uses; }) {
            for (const UseDecl& use : scope.uses) {
                checkUseType(use, label);
            }
        }
    }
}

void SemanticAnalyzer::checkTypes() {
    checkScopeTypes(program.populations, "population");
    checkScopeTypes(program.modules, "module");
    checkScopeTypes(program.circuits, "circuit");
    checkScopeTypes(program.constructs, "construct");
    checkScopeTypes(program.controllers, "controller");
    checkScopeTypes(program.networks, "network");
    checkScopeTypes(program.brains, "brain");
}

// Step 7: the rows of each construct, then the argument checks of every use item.
void SemanticAnalyzer::checkConstructs() {
    checkConstructDeclarations();
    checkAllUsesArguments();
}

}  // namespace Trelvik::Core::Quelna
