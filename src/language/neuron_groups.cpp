// The neurons of one group: how many (a literal, a parameter of the instances being built, or the
// tokens of a vocabulary file), their parameters from the neuron type's state variables, and the one
// stochastic firing form the runtime supports: fire when random() < probability, with probability
// assigned a sigmoid(...) and a constant activation assigned on fire.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "language/topology_builder.hpp"
#include "language/vocab_file.hpp"
#include "platform/memory_budget.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// Matches only a one-segment target, so an assignment to a dotted path ending in the same name
// does not count.
bool isTarget(const Statement& statement, std::string_view name) {
    return statement.kind == StatementKind::Assignment && statement.target.size() == 1 &&
           statement.target[0] == name;
}

bool isCallOf(const Expr* expression, std::string_view callee) {
    return expression != nullptr && expression->kind == ExprKind::Call && expression->callee == callee;
}

// The match is on the shape of the tree, not its meaning: the equivalent `probability > random()`
// is not recognised, because both the operator and the side of each operand are fixed.
bool isStochasticCondition(const Expr* condition) {
    return condition->kind == ExprKind::Binary && condition->op == "<" &&
           isCallOf(condition->left.get(), "random") && condition->right &&
           condition->right->kind == ExprKind::Name && condition->right->path.size() == 1 &&
           condition->right->path[0] == "probability";
}

[[noreturn]] void throwTooManyNeurons() {
    throw std::length_error("topology exceeds " + std::to_string(kMaxTopologyNeurons) + " neurons");
}

}  // namespace

// The fallback covers four cases: an undeclared neuron type, no variable of that name, a variable
// without an initial value, and an initial value that does not evaluate to a constant.
double TopologyBuilder::neuronParameter(const NeuronDecl* neuron, std::string_view name,
                                        double fallback) const {
    if (neuron == nullptr) {
        return fallback;
    }
    for (const StateVarDecl& state : neuron->states) {
        if (state.name != name) {
            continue;
        }
        bool ok = true;
        const double value = state.initial ? evaluateConstant(state.initial.get(), ok) : fallback;
        return ok ? value : fallback;  // only the first variable of the name counts
    }
    return fallback;
}

// (stochastic, activation) of the neuron type; warns when a fire condition is not the supported form.
std::pair<std::int32_t, double> TopologyBuilder::firingForm(const NeuronDecl* neuron) const {
    // Without a fire condition the neuron is not stochastic and its activation is 1.0, whatever
    // its on-fire block assigns.
    if (neuron == nullptr || !neuron->fireWhen) {
        return {0, 1.0};
    }
    bool probabilityRule = false;
    for (const Statement& statement : neuron->output) {
        probabilityRule = probabilityRule ||
                          (isTarget(statement, "probability") && isCallOf(statement.value.get(), "sigmoid"));
    }
    std::optional<double> activation;
    for (const Statement& statement : neuron->onFire) {
        if (!isTarget(statement, "activation") || statement.op != "=") {
            continue;
        }
        bool ok = true;
        const double value = evaluateConstant(statement.value.get(), ok);
        if (ok) {
            activation = value;  // the last constant assignment wins
        }
    }
    // All three parts must be present for the stochastic form. The activation is returned even
    // when they are not: an unsupported condition with a constant `activation = 0.5` gives (0,
    // 0.5).
    const bool stochastic =
        probabilityRule && isStochasticCondition(neuron->fireWhen.get()) && activation.has_value();
    return {stochastic ? 1 : 0, activation.value_or(1.0)};
}

// The vocabulary file takes precedence, then the literal count, then the parameter; a negative
// literal counts as 0.
std::int64_t TopologyBuilder::groupCount(const NeuronGroupDecl& group) {
    if (!group.vocabFile.empty()) {
        std::string content;
        if (readVocabContent(declarationDirectory_, group.vocabFile, content) == VocabReadStatus::TooLarge) {
            warn("vocab_file '" + group.vocabFile + "' u skupiny '" + group.name + "' je vetsi nez " +
                 std::to_string(kMaxVocabFileBytes) + " bajtu -> 0");
        }
        return countVocabTokens(content);
    }
    if (group.countParameter.empty()) {
        return std::max<std::int64_t>(group.count, 0);
    }
    const std::optional<double> value = findParameter(group.countParameter);
    if (!value) {
        warn("neznamy parametr '" + group.countParameter + "' u skupiny '" + group.name + "' -> 0");
        return std::max<std::int64_t>(group.count, 0);
    }
    // NaN and infinities must be turned away before the conversion below, since casting a value
    // that does not fit the integer type is undefined. A value such as 12.9 passes and becomes 12.
    if (!std::isfinite(*value) || *value < 0.0) {
        warn("neplatny pocet z parametru '" + group.countParameter + "' u skupiny '" + group.name + "' -> 0");
        return 0;
    }
    // Cut toward zero; anything past the neuron bound is refused by the caller.
    return *value > static_cast<double>(kMaxTopologyNeurons) ? kMaxTopologyNeurons + 1
                                                             : static_cast<std::int64_t>(*value);
}

// Builds one prototype from the neuron type and copies it for every neuron of the group, so
// parameters are evaluated and warnings raised once per call, not once per neuron. The returned
// range is the start index and count of the new neurons.
GroupRange TopologyBuilder::applyGroupParameters(const NeuronGroupDecl& group,
                                                 const std::string& qualifiedName, std::int32_t unit) {
    const auto declared = neurons_.find(group.type);
    // A type without a declaration is not an error here: the null pointer makes every parameter
    // below take its default.
    const NeuronDecl* neuron = declared == neurons_.end() ? nullptr : declared->second;
    TopologyNeuron prototype;
    prototype.type = group.type;
    prototype.leak = neuronParameter(neuron, "leak", 0.0);
    prototype.bias = neuronParameter(neuron, "bias", 0.0);
    prototype.gain = neuronParameter(neuron, "gain", 1.0);
    prototype.threshold = neuronParameter(neuron, "threshold", 0.0);
    prototype.inverseTemp = neuronParameter(neuron, "inverseTemp", 1.0);
    std::tie(prototype.stochastic, prototype.activation) = firingForm(neuron);
    if (neuron != nullptr && neuron->fireWhen && prototype.stochastic == 0) {
        warn("nepodporovany runtime fire when u neuronu '" + neuron->name + "'");
    }
    prototype.unit = unit;
    prototype.alpha = polarizeAlpha_;
    prototype.eta = polarizeEta_;
    prototype.mu = polarizeMu_;

    const std::int64_t count = groupCount(group);
    // Compared by subtraction, so a huge literal count cannot overflow a sum. This also catches
    // the bound-plus-one value that groupCount returns for an oversized parameter, and it must
    // come before the count is narrowed to 32 bits.
    if (count > kMaxTopologyNeurons - neuronCount_) {
        throwTooManyNeurons();
    }
    // Taken before the loop, because appendNeuron advances neuronCount_ and the range has to start
    // at the first new neuron.
    const GroupRange range{neuronCount_, static_cast<std::int32_t>(count)};
    std::vector<TopologyNeuron>& neurons = topology_->neurons;
    const std::size_t needed = neurons.size() + static_cast<std::size_t>(count);
    // The memory budget is consulted only when the vector has to grow; a group that fits the
    // present capacity skips it.
    if (needed > neurons.capacity()) {
        const std::uint64_t budget = Platform::memoryBudgetBytes();
        Platform::requireMemory("network '" + network_ + "'", needed * sizeof(TopologyNeuron), needed, "neurons",
                                budget);
        const std::size_t most = budget / sizeof(TopologyNeuron);
        // Doubling keeps repeated small groups from reallocating each time, while the budget caps
        // the spare room. With capacity 1000, 1200 needed and a budget for 1500, it reserves 1500
        // rather than 2000; the result never drops below `needed`.
        neurons.reserve(std::min(std::max(needed, 2 * neurons.capacity()), std::max(needed, most)));
    }
    for (std::int64_t i = 0; i < count; ++i) {
        TopologyNeuron created = prototype;
        // Indices restart at 0 in each group, so a group qualified as "a.b" with three neurons
        // yields "a.b[0]" to "a.b[2]".
        created.name = qualifiedName + "[" + std::to_string(i) + "]";
        appendNeuron(std::move(created));
    }
    return range;
}

// Checks the bound itself, so it holds for single appends too, and keeps neuronCount_ in step with
// the vector; adding to the vector directly would shift later group ranges.
void TopologyBuilder::appendNeuron(TopologyNeuron neuron) {
    if (neuronCount_ >= kMaxTopologyNeurons) {
        throwTooManyNeurons();
    }
    topology_->neurons.push_back(std::move(neuron));
    ++neuronCount_;
}

}  // namespace Trelvik::Core::Quelna
