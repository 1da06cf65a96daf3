#pragma once
// The semantic analyzer: checks a parsed Program against one runtime kind and the program's own
// declarations, and reports every fault as one Czech finding string, errors and warnings in a fixed
// check order. It never throws for a faulty program and never changes it; the caller raises the first
// error.
//
// The analyzer reads the program through a const reference: the Program must outlive it. Its symbol
// tables point into the program's vectors and own nothing; they are filled once, by declareSymbols, and
// only read afterwards. Every table is an ordered map, so no finding depends on hash order. One
// analyzer serves one `analyze` call: the lists are not reset, so a second call reports everything
// again (and every name then as a duplicate).
//
// The checks are spread over one source file per family: semantic_analyzer.cpp (driver, symbols, the
// order of the steps), analysis_capabilities.cpp, analysis_types.cpp (instances, groups, competes,
// construct arguments, reserved names), analysis_endpoints.cpp (connections, clamps, polarization
// controls, brain connections), analysis_constructs.cpp (constructs, controllers, controller cycles),
// analysis_channels.cpp (channels, competitions, plasticity rules, chemistry) and
// analysis_experiments.cpp (stimuli and experiments). The expression walkers are in
// analysis_walkers.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "language/program.hpp"
#include "runtime/runtime_kind.hpp"

namespace Trelvik::Core::Quelna {

struct AnalysisResult {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::int32_t resolvedEndpoints = 0;  // endpoint paths that resolved, whoever asked
};

inline constexpr std::size_t kUseLevelCount = 7;

// The word of a use level in finding contexts: "neuron" ... "controller"; "?" for any other code.
std::string_view useLevelName(UseLevel level);

// The endpoint's segments joined with ".".
std::string joinEndpointPath(const std::vector<std::string>& path);

template <typename Decl>
using SymbolTable = std::map<std::string, const Decl*, std::less<>>;

// The record of `name`, or null.
template <typename Decl>
const Decl* lookupSymbol(const SymbolTable<Decl>& table, std::string_view name) {
    const auto found = table.find(name);
    return found == table.end() ? nullptr : found->second;
}

struct ControllerCycleSearch;

// The names visible inside one scope. A later group or use item of the same name replaces the earlier
// one; groups are looked up before instances.
struct ScopeSymbols {
    SymbolTable<NeuronGroupDecl> groups;
    SymbolTable<UseDecl> instances;
};

class SemanticAnalyzer {
public:
    SemanticAnalyzer(const Program& program, Runtime::RuntimeKind runtimeKind);
    // The analyzer keeps a reference: a temporary program would die before analyze runs.
    SemanticAnalyzer(Program&& program, Runtime::RuntimeKind runtimeKind) = delete;

    AnalysisResult analyze();

private:
    // The steps of analyze, in the order it calls them.
    void validateCapabilities();
    void declareSymbols();
    void checkTypes();
    void checkAllScopeConnections();
    void checkNetworks();
    void checkBrainConnections();
    void checkConstructs();
    void checkConstructDeclarations();
    void checkControllers();
    void buildControllerGraph();
    void checkChannels();
    void checkCompetitions();
    void checkPlasticityRules();
    void checkChemistry();
    void checkExperiments();

    template <typename Decl>
    void declareUnique(SymbolTable<Decl>& table, const std::string& name, const Decl& record,
                       std::string_view kindWord);
    template <typename Decl>
    void declareAll(const std::vector<Decl>& decls, SymbolTable<Decl>& table, std::string_view kindWord);

    // Calls visit with the symbol table of `level` and returns its result; `fallback` for an unknown
    // level code.
    template <typename Result, typename Visit>
    Result visitTable(UseLevel level, Result fallback, Visit&& visit) const {
        switch (level) {
            case UseLevel::Neuron:
                return visit(neuronTable);
            case UseLevel::Population:
                return visit(populationTable);
            case UseLevel::Circuit:
                return visit(circuitTable);
            case UseLevel::Module:
                return visit(moduleTable);
            case UseLevel::Network:
                return visit(networkTable);
            case UseLevel::Construct:
                return visit(constructTable);
            case UseLevel::Controller:
                return visit(controllerTable);
        }
        return fallback;
    }

    // Instance and type checks.
    bool isDeclared(UseLevel level, std::string_view name) const;
    template <typename Scope>
    void checkScopeTypes(const std::vector<Scope>& scopes, std::string_view kindWord);
    template <typename Scope>
    void checkScopeUsesArguments(const std::vector<Scope>& scopes, std::string_view kindWord);
    void checkReservedNames(const Runtime2Field& field);
    void checkUseType(const UseDecl& use, std::string_view label);
    void checkGroupTypes(const std::vector<NeuronGroupDecl>& groups, std::string_view label);
    void checkCompetes(const std::set<std::string, std::less<>>& competitions,
                       const std::vector<CompeteDecl>& competes, std::string_view label);
    void checkConstructArguments(const UseDecl& use, std::string_view label);
    void checkUsesArguments(const std::vector<UseDecl>& uses, std::string_view label);
    void checkAllUsesArguments();

    // Connection and endpoint checks.
    // The symbols of the declaration `name` of `level`; null for level neuron, an unknown level or an
    // unknown name. Built once per declaration and kept, so resolving a path copies no table.
    const ScopeSymbols* scopeSymbolsOf(UseLevel level, std::string_view name);
    template <typename Scope>
    void checkScopeConnections(UseLevel level, const Scope& scope, const std::vector<ClampDecl>& clamps);
    void checkAdapter(const LowRankAdapterDecl& adapter, const std::optional<std::string>& plasticity,
                      std::string_view context);
    // True when `path` ends on a neuron group or a neuron instance; otherwise one finding
    // context + role + ": endpoint ..." (none for an empty path).
    bool resolveEndpoint(const ScopeSymbols& symbols, const std::vector<std::string>& path,
                         std::string_view context, std::string_view role);
    void checkPolarizationControls(const NetworkDecl& network);
    bool isPolarizationSource(const ScopeSymbols& symbols, const std::vector<std::string>& source) const;
    bool isPolarizationTarget(const ScopeSymbols& symbols, const std::vector<std::string>& target) const;

    // Construct and controller checks.
    // The port rows of one controller; the width of its control output, or -1 without a control port.
    std::int64_t checkControllerPorts(const ControllerDecl& controller, std::string_view label);
    void checkControllerExposes(const ControllerDecl& controller, std::string_view label);
    void checkControllerTarget(const ControllerDecl& controller, std::int64_t controlWidth,
                               std::string_view label);
    void checkOwnedConstructs(const ControllerDecl& controller, std::string_view label);
    void addControllerEdge(ControllerCycleSearch& search, const ConnectDecl& connect);
    void checkControllerCycles(ControllerCycleSearch& search, const std::string& start);

    // Experiment and stimulus checks.
    void checkStimulusSegments(const StimulusDecl& stimulus);
    void checkExperiment(const ExperimentDecl& experiment, const std::set<std::string_view>& stimulusNames);
    void checkExperimentBranches(const ExperimentDecl& experiment, std::string_view label);
    void checkSweep(const SweepDecl& sweep, std::string_view label);
    void checkForkTime(const ExperimentDecl& experiment, std::string_view label);

    void error(std::string finding) { errors.push_back(std::move(finding)); }
    void warning(std::string finding) { warnings.push_back(std::move(finding)); }

    const Program& program;
    Runtime::RuntimeKind runtimeKind;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::int32_t resolvedEndpoints = 0;
    SymbolTable<NeuronDecl> neuronTable;
    SymbolTable<PopulationDecl> populationTable;
    SymbolTable<CircuitDecl> circuitTable;
    SymbolTable<ConstructDecl> constructTable;
    SymbolTable<ControllerDecl> controllerTable;
    SymbolTable<ModuleDecl> moduleTable;
    SymbolTable<NetworkDecl> networkTable;
    SymbolTable<BrainDecl> brainTable;
    // The symbols of found declarations, indexed by level code, then by name.
    std::array<std::map<std::string, ScopeSymbols, std::less<>>, kUseLevelCount> scopeSymbols;
};

}  // namespace Trelvik::Core::Quelna
