// The instance and type checks: use items and neuron groups naming declared types, compete items naming
// declared competitions, the arguments of construct instances, and the reserved names of prediction
// blocks.

#include <string>
#include <string_view>

#include "language/analysis_text.hpp"
#include "language/semantic_analyzer.hpp"

namespace Trelvik::Core::Quelna {
namespace {}  // namespace

// The lambda is generic because each level's table holds its own declaration type; only whether
// the lookup finds something is passed back.
bool SemanticAnalyzer::isDeclared(UseLevel level, std::string_view name) const {
    return visitTable(level, false,
                      [name](const auto& table) { return lookupSymbol(table, name) != nullptr; });
}

// The finding repeats the use item in the form it has in the source, so the reader can search for
// it.
void SemanticAnalyzer::checkUseType(const UseDecl& use, std::string_view label) {
    if (isDeclared(use.level, use.type)) {
        return;
    }
    error(joinText({label, ": 'use ", useLevelName(use.level), " ", use.type, " as ", use.name, "' ", kEmDash,
                    " neznamy typ '", use.type, "'"}));
}

// A group consists of neurons, so its type is looked up in the neuron table alone; a module or
// circuit of the same name does not help.
void SemanticAnalyzer::checkGroupTypes(const std::vector<NeuronGroupDecl>& groups, std::string_view label) {
    for (const NeuronGroupDecl& group : groups) {
        if (lookupSymbol(neuronTable, group.type) == nullptr) {
            error(
                joinText({label, ": skupina '", group.name, "' ma neznamy typ neuronu '", group.type, "'"}));
        }
    }
}

// The caller supplies the set of declared competitions, and each compete item that names none of
// them gets its own finding.
void SemanticAnalyzer::checkCompetes(const std::set<std::string, std::less<>>& competitions,
                                     const std::vector<CompeteDecl>& competes, std::string_view label) {
    for (const CompeteDecl& compete : competes) {
        if (!competitions.contains(compete.competition)) {
            error(joinText({label, ": 'compete ", compete.competition, "' ", kEmDash,
                            " neznama competition '", compete.competition, "'"}));
        }
    }
}

// Compares the two parameter lists in both directions: each argument must be declared, and each
// parameter without a default must be given. If a construct declares n without a default and k
// with one, a use passing k and x gets two findings, one for the unknown x and one for the missing
// n.
void SemanticAnalyzer::checkConstructArguments(const UseDecl& use, std::string_view label) {
    if (use.level != UseLevel::Construct) {
        return;
    }
    const ConstructDecl* construct = lookupSymbol(constructTable, use.type);
    // Without the declaration there is nothing to compare the arguments with; the undeclared type
    // itself is what checkUseType reports.
    if (construct == nullptr) {
        return;
    }
    const std::string prefix =
        joinText({label, ": 'use construct ", use.type, " as ", use.name, "' ", kEmDash});
    std::set<std::string_view> declared;
    for (const ParameterDecl& parameter : construct->parameters) {
        declared.insert(parameter.name);
    }
    std::set<std::string_view> given;
    for (const ParamBinding& binding : use.arguments) {
        // Recorded before the name is tested, but an unknown name cannot hide a missing parameter,
        // because the second loop asks only for declared names.
        given.insert(binding.name);
        if (!declared.contains(binding.name)) {
            error(joinText({prefix, " neznamy parametr '", binding.name, "'"}));
        }
    }
    for (const ParameterDecl& parameter : construct->parameters) {
        // A null default marks a parameter as required.
        if (parameter.defaultValue == nullptr && !given.contains(parameter.name)) {
            error(joinText({prefix, " parametr '", parameter.name, "' nema default a neni predan"}));
        }
    }
}

void SemanticAnalyzer::checkUsesArguments(const std::vector<UseDecl>& uses, std::string_view label) {
    for (const UseDecl& use : uses) {
        checkConstructArguments(use, label);
    }
}

// Works for any scope type with a name and uses. The label is a temporary string passed as a view,
// which is valid because it lives until the call returns.
template <typename Scope>
void SemanticAnalyzer::checkScopeUsesArguments(const std::vector<Scope>& scopes, std::string_view kindWord) {
    for (const Scope& scope : scopes) {
        checkUsesArguments(scope.uses, scopeLabel(kindWord, scope.name));
    }
}

// The kind words passed here appear only in the findings; they do not select what is checked.
void SemanticAnalyzer::checkAllUsesArguments() {
    checkScopeUsesArguments(program.constructs, "construct");
    checkScopeUsesArguments(program.modules, "module");
    checkScopeUsesArguments(program.circuits, "circuit");
    checkScopeUsesArguments(program.networks, "network");
}

// Fields nest at most kMaxNestingDepth levels, so the recursion is bounded.
void SemanticAnalyzer::checkReservedNames(const Runtime2Field& field) {
    // The match is on the whole text, so a longer name that merely contains the reserved one
    // passes.
    constexpr std::string_view kReserved = "global_error";
    // Name and values are gathered into one flag, so a field that uses the reserved name several
    // times is reported once, with its own line.
    bool reserved = field.name == kReserved;
    for (const std::string& value : field.values) {
        reserved = reserved || value == kReserved;
    }
    if (reserved) {
        error("radek " + std::to_string(field.line) +
              ": rezervovane jmeno 'global_error' je zakazane; predikcni chyba musi mit lokalni cile");
    }
    // Children are visited even when the parent was reported, so each offending field in the tree
    // gets its own finding.
    for (const Runtime2Field& child : field.children) {
        checkReservedNames(child);
    }
}

}  // namespace Trelvik::Core::Quelna
