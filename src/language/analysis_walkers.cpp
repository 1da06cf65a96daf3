/*
 * Gathers the names used in one expression or in a whole program, either as pointers to the Name
 * nodes or as the set of their first segments. Two layers do the work: the visit templates
 * enumerate the expressions of each declaration and hand them over as raw pointers, and
 * forEachName then walks a single tree. The public functions at the end join the two with a small
 * lambda that stores what it is given. Absent expressions are passed along as null and dropped in
 * forEachName, so the visitors need no checks of their own. The order of the visits is the order
 * of the vector that collectNameNodes fills, so moving a loop here changes that result; the root
 * set is sorted and does not depend on it.
 */
#include "language/analysis_walkers.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// Calls onName for every Name node of `expr`, left to right. The parser bounds a tree's height, so
// the recursion is bounded too.
template <typename OnName>
void forEachName(const Expr* expr, OnName& onName) {
    // Ends the walk for expressions a declaration leaves unset, which the visitors forward
    // unchecked.
    if (expr == nullptr) {
        return;
    }
    switch (expr->kind) {
        case ExprKind::Name:
            onName(*expr);
            return;
        case ExprKind::Call:
            // The callee is text on the node rather than a Name, so tanh(x) reports x but not
            // tanh.
            for (const ExprPtr& argument : expr->arguments) {
                forEachName(argument.get(), onName);
            }
            return;
        case ExprKind::Unary:
            forEachName(expr->operand.get(), onName);
            return;
        case ExprKind::Binary:
            forEachName(expr->left.get(), onName);
            forEachName(expr->right.get(), onName);
            return;
        // Literals are spelled out instead of using a default, which lets compiler switch warnings
        // point at an ExprKind added later.
        case ExprKind::Number:
        case ExprKind::Bool:
        case ExprKind::String:
            return;
    }
}

// Forwards both expression slots of each statement, value before call; an empty slot costs only
// the null test in forEachName.
template <typename Visit>
void visitStatements(const std::vector<Statement>& statements, Visit& visit) {
    for (const Statement& statement : statements) {
        visit(statement.value.get());
        visit(statement.call.get());
    }
}

template <typename Visit>
void visitConnects(const std::vector<ConnectDecl>& connects, Visit& visit) {
    for (const ConnectDecl& connect : connects) {
        visit(connect.weight.get());
    }
}

template <typename Visit>
void visitClamps(const std::vector<ClampDecl>& clamps, Visit& visit) {
    for (const ClampDecl& clamp : clamps) {
        visit(clamp.condition.get());
    }
}

template <typename Visit>
void visitDecays(const std::vector<DecayDecl>& decays, Visit& visit) {
    for (const DecayDecl& decay : decays) {
        visit(decay.amount.get());
    }
}

// The visitItems overloads are chosen by the element type of the vector, so callers use one name
// for every block kind. The window is a plain integer and has no expression to visit.
template <typename Visit>
void visitItems(const std::vector<IgnitionDecl>& items, Visit& visit) {
    for (const IgnitionDecl& item : items) {
        visit(item.score.get());
        visit(item.threshold.get());
        visit(item.fireWhen.get());
    }
}

template <typename Visit>
void visitItems(const std::vector<MemoryDecl>& items, Visit& visit) {
    for (const MemoryDecl& item : items) {
        visit(item.decay.get());
    }
}

template <typename Visit>
void visitItems(const std::vector<LearningDecl>& items, Visit& visit) {
    for (const LearningDecl& item : items) {
        visit(item.rate.get());
        visit(item.enabled.get());
    }
}

// The mode, the Poisson rate and the step counts are plain values, so only the three expressions
// are forwarded.
template <typename Visit>
void visitItems(const std::vector<FocusDecl>& items, Visit& visit) {
    for (const FocusDecl& item : items) {
        visit(item.until.get());
        visit(item.suppressOthersBy.get());
        visit(item.preemptWhen.get());
    }
}

template <typename Visit>
void visitItems(const std::vector<GrowthDecl>& items, Visit& visit) {
    for (const GrowthDecl& item : items) {
        visit(item.pruneWhen.get());
        visit(item.pruneRate.get());
        visit(item.growWhen.get());
        visit(item.growRate.get());
        visit(item.growWeight.get());
    }
}

// The parameter defaults, then the argument values of the use items: constructs and controllers only.
template <typename Decl, typename Visit>
void visitParametersAndArguments(const Decl& decl, Visit& visit) {
    for (const ParameterDecl& parameter : decl.parameters) {
        visit(parameter.defaultValue.get());
    }
    // Only the bound values are walked; names inside them are reported, while the binding itself
    // adds none.
    for (const UseDecl& use : decl.uses) {
        for (const ParamBinding& binding : use.arguments) {
            visit(binding.value.get());
        }
    }
}

// Follows a fixed sequence from initial states through output and firing to decays, which fixes
// where a neuron's names land in the collected vector.
template <typename Visit>
void visitNeuron(const NeuronDecl& neuron, Visit& visit) {
    for (const StateVarDecl& state : neuron.states) {
        visit(state.initial.get());
    }
    visitStatements(neuron.output, visit);
    visit(neuron.emit.get());
    visit(neuron.fireWhen.get());
    visitStatements(neuron.onFire, visit);
    visitDecays(neuron.decays, visit);
}

template <typename Visit>
void visitModule(const ModuleDecl& module, Visit& visit) {
    visitConnects(module.connects, visit);
    visitClamps(module.clamps, visit);
    visitItems(module.ignitions, visit);
    visitItems(module.memories, visit);
    visitItems(module.learnings, visit);
    visitItems(module.focuses, visit);
    visitItems(module.growths, visit);
    visitDecays(module.decays, visit);
    for (const OnEventDecl& handler : module.handlers) {
        visitStatements(handler.statements, visit);
    }
}

template <typename Visit>
void visitCompetition(const CompetitionDecl& competition, Visit& visit) {
    // The winner is optional, so it must be tested before its expression is reached.
    if (competition.winner) {
        visit(competition.winner->expression.get());
    }
    for (const WinnerAction& action : competition.onWinner) {
        visit(action.amount.get());
        // The amount is forwarded for each kind of action, but the embedded statement is read only
        // when the kind says the action is one.
        if (action.kind == WinnerActionKind::Statement) {
            visit(action.statement.value.get());
            visit(action.statement.call.get());
        }
    }
}

// Calls visit for every expression the name walkers read, in their fixed order.
template <typename Visit>
void visitProgram(const Program& program, Visit& visit) {
    for (const NeuronDecl& neuron : program.neurons) {
        visitNeuron(neuron, visit);
    }
    for (const PopulationDecl& population : program.populations) {
        visitConnects(population.connects, visit);
        visitClamps(population.clamps, visit);
        visitItems(population.learnings, visit);
        visitItems(population.growths, visit);
    }
    // Circuits visit learnings before ignitions, whereas visitModule does the reverse; the
    // collected order depends on this, so the two sequences are not interchangeable.
    for (const CircuitDecl& circuit : program.circuits) {
        visitConnects(circuit.connects, visit);
        visitClamps(circuit.clamps, visit);
        visitItems(circuit.learnings, visit);
        visitItems(circuit.ignitions, visit);
        visitItems(circuit.focuses, visit);
        visitItems(circuit.growths, visit);
    }
    for (const ConstructDecl& construct : program.constructs) {
        visitConnects(construct.connects, visit);
        visitParametersAndArguments(construct, visit);
    }
    for (const ControllerDecl& controller : program.controllers) {
        visitConnects(controller.connects, visit);
        visitParametersAndArguments(controller, visit);
    }
    for (const ModuleDecl& module : program.modules) {
        visitModule(module, visit);
    }
    for (const NetworkDecl& network : program.networks) {
        visitConnects(network.connects, visit);
        visitItems(network.growths, visit);
        for (const PolarizationControlDecl& control : network.polarizationControls) {
            visit(control.amount.get());
        }
    }
    for (const BrainDecl& brain : program.brains) {
        visitConnects(brain.connects, visit);
        visitItems(brain.growths, visit);
    }
    for (const PlasticityDecl& plasticity : program.plasticities) {
        for (const PlasticityRule& rule : plasticity.rules) {
            visit(rule.condition.get());
            visitStatements(rule.statements, visit);
        }
    }
    for (const CompetitionDecl& competition : program.competitions) {
        visitCompetition(competition, visit);
    }
    for (const ChemistryDecl& chemistry : program.chemistries) {
        // A chemistry is itself a sequence of state variables, hence the direct loop over it.
        for (const StateVarDecl& entry : chemistry) {
            visit(entry.initial.get());
        }
    }
    for (const EventDecl& event : program.events) {
        visit(event.condition.get());
    }
}

}  // namespace

// Keeps what the vector already holds and does not remove duplicates: a + f(b.c) + a appends a,
// b.c and a again.
void collectNames(const Expr* expr, std::vector<const Expr*>& names) {
    // The lambda needs a name because forEachName takes it by non-const reference, which a
    // temporary cannot bind to.
    auto onName = [&names](const Expr& name) { names.push_back(&name); };
    forEachName(expr, onName);
}

void collectNameRootsOf(const Expr* expr, NameRoots& roots) {
    auto onName = [&roots](const Expr& name) {
        // Guards front(), which is undefined on an empty path. For a.b.c the root is a, and the
        // set absorbs repeats.
        if (!name.path.empty()) {
            roots.insert(name.path.front());
        }
    };
    forEachName(expr, onName);
}

// Appends the nodes in visitProgram's order. The pointers dangle once the program or the
// expression holding a node is destroyed.
void collectNameNodes(const Program& program, std::vector<const Expr*>& names) {
    auto visit = [&names](const Expr* expr) { collectNames(expr, names); };
    visitProgram(program, visit);
}

void collectNameRoots(const Program& program, NameRoots& roots) {
    auto visit = [&roots](const Expr* expr) { collectNameRootsOf(expr, roots); };
    visitProgram(program, visit);
}

}  // namespace Trelvik::Core::Quelna
