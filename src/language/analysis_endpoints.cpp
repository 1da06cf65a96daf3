// The connection and endpoint checks: every endpoint of a connection, gate, clamp, polarization control
// and brain connection resolves to a neuron group or a neuron instance of its scope, and a connection's
// low-rank adapter keeps to the one configuration the runtime supports.

#include <cmath>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "language/analysis_text.hpp"
#include "language/semantic_analyzer.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// The groups and use items of one declaration; a later entry of the same name replaces an earlier one.
template <typename Decl>
ScopeSymbols symbolsOfScope(const Decl& decl) {
    // The maps hold pointers into the declaration's own vectors, so the declaration must outlive
    // the returned symbols and its groups and uses must not be added to or moved meanwhile.
    ScopeSymbols symbols;
    // The test runs at compile time, so one template serves declaration types that lack groups or
    // uses; the matching map then just stays empty.
    if constexpr (requires { decl.groups; }) {
        for (const NeuronGroupDecl& group : decl.groups) {
            symbols.groups.insert_or_assign(group.name, &group);
        }
    }
    if constexpr (requires { decl.uses; }) {
        for (const UseDecl& use : decl.uses) {
            symbols.instances.insert_or_assign(use.name, &use);
        }
    }
    return symbols;
}

// A missing or empty plasticity counts as frozen, as do the three spelled-out values. Any other
// text, including a different letter case, means the weights may learn.
bool isFrozenPlasticity(const std::optional<std::string>& plasticity) {
    return !plasticity || plasticity->empty() || *plasticity == "none" || *plasticity == "fixed" ||
           *plasticity == "frozen";
}

// Only a plain number literal passes; an expression of another kind is refused whatever it would
// evaluate to. Both ends count, so 0 and 1 pass while 1.01 fails, and a NaN fails both
// comparisons.
bool isUnitAmount(const Expr* amount) {
    return amount != nullptr && amount->kind == ExprKind::Number && amount->number >= 0.0 &&
           amount->number <= 1.0;
}

// Looks up the first segment alone and says nothing about the rest of the path. The result is null
// for an empty path and for a first segment that is not an instance, such as a group name.
const UseDecl* instanceNamed(const ScopeSymbols& symbols, const std::vector<std::string>& path) {
    if (path.empty()) {
        return nullptr;
    }
    const auto found = symbols.instances.find(path.front());
    return found == symbols.instances.end() ? nullptr : found->second;
}

}  // namespace

// Symbols are built on the first request for a level and name, then served from the cache. Callers
// keep the returned pointer while later calls insert more entries, so the cache container must not
// move its elements on insertion.
const ScopeSymbols* SemanticAnalyzer::scopeSymbolsOf(UseLevel level, std::string_view name) {
    const auto code = static_cast<std::size_t>(level);
    // The range test has to come before the cache is indexed by level. A neuron is a leaf for
    // endpoint paths, so it has no symbols to offer.
    if (level == UseLevel::Neuron || code >= kUseLevelCount) {
        return nullptr;
    }
    auto& cache = scopeSymbols[code];
    if (const auto cached = cache.find(name); cached != cache.end()) {
        return &cached->second;
    }
    // The lambda spells out its return type because it returns both nullptr and a pointer, which
    // deduction would reject. An unknown name is not cached, so it is looked up again on each
    // request.
    return visitTable(level, static_cast<const ScopeSymbols*>(nullptr),
                      [&](const auto& table) -> const ScopeSymbols* {
                          const auto* decl = lookupSymbol(table, name);
                          if (decl == nullptr) {
                              return nullptr;
                          }
                          return &cache.emplace(std::string(name), symbolsOfScope(*decl)).first->second;
                      });
}

// Symbols are cached per declaration, so a path descends by pointer and nothing is copied.
bool SemanticAnalyzer::resolveEndpoint(const ScopeSymbols& symbols, const std::vector<std::string>& path,
                                       std::string_view context, std::string_view role) {
    // An empty path fails without a finding, so a caller that treats an empty path as optional can
    // also skip the call.
    if (path.empty()) {
        return false;
    }
    // Builds the whole finding from context, role, path and reason, reports it and returns false,
    // so each failing case can return its result directly. The parts are views and are used only
    // during the call.
    auto fail = [&](std::initializer_list<std::string_view> reason) {
        std::string finding = joinText({context, role, ": endpoint '", joinEndpointPath(path), "'"});
        for (const std::string_view part : reason) {
            finding += part;
        }
        error(std::move(finding));
        return false;
    };
    // Each pass consumes one segment, and scope moves to the declaration that the next segment is
    // looked up in. For the path {layer, exc}, layer is found as a module instance, scope becomes
    // the symbols of its module type, and exc is then found there as a group. The loop is bounded
    // by the path length, so even a type that uses itself cannot make it run on.
    const ScopeSymbols* scope = &symbols;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const std::string& segment = path[i];
        const bool last = i + 1 == path.size();
        // Groups are tried before instances, so a group hides an instance of the same name in the
        // same scope. A group has nothing inside it, hence it must be the last segment.
        if (scope->groups.contains(segment)) {
            if (!last) {
                return fail({" ", kEmDash, " za skupinou neuronu '", segment, "' nelze pokracovat"});
            }
            // Counts successful resolutions only, here and in the neuron case below; one endpoint
            // adds one however deep its path is.
            ++resolvedEndpoints;
            return true;
        }
        const auto instance = scope->instances.find(segment);
        if (instance == scope->instances.end()) {
            return fail({" ", kEmDash, " neznamy segment '", segment, "'"});
        }
        const UseDecl& use = *instance->second;
        // A single neuron is as good an endpoint as a group, and like a group it ends the path.
        if (use.level == UseLevel::Neuron) {
            if (!last) {
                return fail({" ", kEmDash, " za neuronem '", segment, "' nelze pokracovat"});
            }
            ++resolvedEndpoints;
            return true;
        }
        // Any other instance is a container, so the path has to go on to something inside it;
        // stopping here would leave the connection without neurons.
        if (last) {
            return fail({" konci u instance '", segment, "' (", useLevelName(use.level), " ", use.type,
                         "), ne u skupiny neuronu"});
        }
        // The descent goes by the instance's type, not its name: two instances of one type share
        // the same cached symbols.
        scope = scopeSymbolsOf(use.level, use.type);
        if (scope == nullptr) {
            return fail({" ", kEmDash, " nelze sestoupit do '", segment, "' (neznamy typ '", use.type, "')"});
        }
    }
    return false;  // unreachable: the last segment always decides
}

// The tests are independent, so one adapter can yield several findings in a single run. The
// plasticity is that of the connection carrying the adapter, since it describes the base path the
// adapter is added to.
void SemanticAnalyzer::checkAdapter(const LowRankAdapterDecl& adapter,
                                    const std::optional<std::string>& plasticity, std::string_view context) {
    const std::string prefix = std::string(context) + ": low_rank adapter ";
    if (adapter.name.empty()) {
        error(prefix + "musi mit jmeno");
    }
    if (adapter.rank < 1) {
        error(prefix + "rank musi byt kladny");
    }
    // Infinity is greater than zero, so the finiteness test is needed beside the comparison.
    if (!std::isfinite(adapter.alpha) || !(adapter.alpha > 0.0)) {
        error(prefix + "alpha musi byt konecne kladne cislo");
    }
    // This and the next three tests compare exact text, so an empty value is refused just like an
    // unsupported one.
    if (adapter.activation != "linear") {
        error(prefix + "podporuje pouze activation: linear");
    }
    if (adapter.learning != "eligibility") {
        error(prefix + "podporuje pouze learning: eligibility");
    }
    if (adapter.initA != "kaiming_uniform") {
        error(prefix + "podporuje pouze init_a: kaiming_uniform");
    }
    if (adapter.initB != "zero") {
        error(prefix + "vyzaduje init_b: zero");
    }
    if (!isFrozenPlasticity(plasticity)) {
        error(std::string(context) + ": base path low_rank adapteru musi byt zmrazena");
    }
}

// Clamps come as a separate argument because not every scope type is read for them; the callers
// pass an empty list for constructs, controllers and networks.
template <typename Scope>
void SemanticAnalyzer::checkScopeConnections(UseLevel level, const Scope& scope,
                                             const std::vector<ClampDecl>& clamps) {
    const ScopeSymbols* symbols = scopeSymbolsOf(level, scope.name);
    if (symbols == nullptr) {
        return;
    }
    // The label looks like module 'm', and the role strings below start with a space so that they
    // can follow it directly.
    const std::string context = scopeLabel(useLevelName(level), scope.name);
    for (const ConnectDecl& connect : scope.connects) {
        resolveEndpoint(*symbols, connect.from, context, " connect(src)");
        resolveEndpoint(*symbols, connect.to, context, " connect(dst)");
        // A gate is optional, and an empty path means the connection has none. The source and
        // destination are passed on without such a test.
        if (!connect.gate.empty()) {
            resolveEndpoint(*symbols, connect.gate, context, " connect(gate)");
        }
        if (connect.adapter) {
            checkAdapter(*connect.adapter, connect.plasticity, context);
        }
    }
    for (const ClampDecl& clamp : clamps) {
        resolveEndpoint(*symbols, clamp.target, context, " clamp");
    }
}

void SemanticAnalyzer::checkAllScopeConnections() {
    // One empty list stands in for the scope kinds whose clamps are not passed, so the template
    // needs no second form.
    const std::vector<ClampDecl> noClamps;
    for (const PopulationDecl& population : program.populations) {
        checkScopeConnections(UseLevel::Population, population, population.clamps);
    }
    for (const CircuitDecl& circuit : program.circuits) {
        checkScopeConnections(UseLevel::Circuit, circuit, circuit.clamps);
    }
    for (const ConstructDecl& construct : program.constructs) {
        checkScopeConnections(UseLevel::Construct, construct, noClamps);
    }
    for (const ControllerDecl& controller : program.controllers) {
        checkScopeConnections(UseLevel::Controller, controller, noClamps);
    }
    for (const ModuleDecl& module : program.modules) {
        checkScopeConnections(UseLevel::Module, module, module.clamps);
    }
}

void SemanticAnalyzer::checkNetworks() {
    for (const NetworkDecl& network : program.networks) {
        // The temporary empty clamp list lives until the call returns, which is as long as the
        // callee reads it.
        checkScopeConnections(UseLevel::Network, network, {});
        checkPolarizationControls(network);
    }
}

// The source is a control polarization port of width 2 on a controller instance, addressed as
// instance.port.
bool SemanticAnalyzer::isPolarizationSource(const ScopeSymbols& symbols,
                                            const std::vector<std::string>& source) const {
    // The path must be exactly two segments, because the second one is compared with port names
    // below; the length is tested before that index is used.
    const UseDecl* use = instanceNamed(symbols, source);
    if (use == nullptr || use->level != UseLevel::Controller || source.size() != 2) {
        return false;
    }
    const ControllerDecl* controller = lookupSymbol(controllerTable, use->type);
    if (controller == nullptr) {
        return false;
    }
    for (const PortDecl& port : controller->ports) {
        // All four conditions must hold on the same port. A port with the right name but width 1,
        // or another control kind, does not count.
        if (port.name == source[1] && port.direction == PortRole::Control &&
            port.controlKind == "polarization" && port.width == 2) {
            return true;
        }
    }
    return false;
}

// Only the first segment decides: the module instance it names must have a type with a polarize
// block. Whether the rest of the path leads to neurons is left to resolveEndpoint.
bool SemanticAnalyzer::isPolarizationTarget(const ScopeSymbols& symbols,
                                            const std::vector<std::string>& target) const {
    const UseDecl* use = instanceNamed(symbols, target);
    if (use == nullptr || use->level != UseLevel::Module) {
        return false;
    }
    const ModuleDecl* module = lookupSymbol(moduleTable, use->type);
    return module != nullptr && module->polarize.has_value();
}

void SemanticAnalyzer::checkPolarizationControls(const NetworkDecl& network) {
    if (network.polarizationControls.empty()) {
        return;
    }
    const ScopeSymbols* symbols = scopeSymbolsOf(UseLevel::Network, network.name);
    if (symbols == nullptr) {
        return;
    }
    const std::string context = "network '" + network.name + "' polarization control";
    // Holds the first segment of each target seen so far, which is the unit a control acts on.
    // Targets {m, exc} and {m, inh} both insert m, so the second one is reported as another
    // controller for the same unit.
    std::set<std::string, std::less<>> units;
    for (const PolarizationControlDecl& control : network.polarizationControls) {
        // Both paths first go through the general endpoint rules and then through the polarization
        // rules, so one bad path can produce two findings.
        resolveEndpoint(*symbols, control.target, context, "(target)");
        resolveEndpoint(*symbols, control.source, context, "(source)");
        if (!isUnitAmount(control.amount.get())) {
            error(context + ": 'by' musi byt konstantni cislo v rozsahu 0..1");
        }
        if (!isPolarizationSource(*symbols, control.source)) {
            error(context + ": source musi byt control polarization port sirky 2");
        }
        if (!isPolarizationTarget(*symbols, control.target)) {
            error(context + ": target musi lezet v modulu s blokem polarize");
        }
        // The emptiness test must come first, since front() on an empty path is undefined.
        if (!control.target.empty() && !units.insert(control.target.front()).second) {
            error(context + ": jedna polarizacni jednotka smi mit jen jeden controller");
        }
    }
}

void SemanticAnalyzer::checkBrainConnections() {
    for (const BrainDecl& brain : program.brains) {
        // The brain's symbols are built locally rather than cached and live for the whole loop.
        // Deeper segments still go through the cache, because resolveEndpoint descends from the
        // brain's instances by their types.
        const ScopeSymbols symbols = symbolsOfScope(brain);
        const std::string context = "brain '" + brain.name + "' connect";
        for (const ConnectDecl& connect : brain.connects) {
            resolveEndpoint(symbols, connect.from, context, "(src)");
            resolveEndpoint(symbols, connect.to, context, "(dst)");
        }
    }
}

}  // namespace Trelvik::Core::Quelna
