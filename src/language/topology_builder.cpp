/*
 * Turns a parsed program into the runtime topology of one named network. The constructor indexes
 * the declarations by name and works out chemistry levels and plasticity rates once, for use by
 * later builds. buildNetwork then clears the per-build state, instantiates the network's scope,
 * and lowers configuration blocks, polarization controls and growth into the result. Helpers reach
 * the topology and the warning list through member pointers that are set only while a build runs.
 */
#include "language/topology_builder.hpp"

#include <algorithm>
#include <cmath>

#include "language/dotted_path.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// The table holds views of the names and pointers to the records, so the declarations must outlive
// it and their vector must not reallocate.
template <typename Declaration>
void tabulate(const std::vector<Declaration>& declarations,
              std::unordered_map<std::string_view, const Declaration*>& table) {
    for (const Declaration& declaration : declarations) {
        table.try_emplace(declaration.name, &declaration);  // the first of a name wins
    }
}

// A dotted path does not match, even when its first segment is the wanted word.
bool isSingleName(const Expr* expression, std::string_view segment) {
    return expression != nullptr && expression->kind == ExprKind::Name && expression->path.size() == 1 &&
           expression->path[0] == segment;
}

bool isBinary(const Expr* expression, std::initializer_list<std::string_view> operators) {
    return expression != nullptr && expression->kind == ExprKind::Binary &&
           std::find(operators.begin(), operators.end(), expression->op) != operators.end();
}

// A number as written: the parser reads "-4" as a negation of the number 4.
std::optional<double> numberLiteral(const Expr* expression) {
    // The recursion also resolves nested negations; a negated name gives no number.
    if (expression != nullptr && expression->kind == ExprKind::Unary && expression->op == "-") {
        const std::optional<double> operand = numberLiteral(expression->operand.get());
        return operand ? std::optional<double>(-*operand) : std::nullopt;
    }
    return expression != nullptr && expression->kind == ExprKind::Number
               ? std::optional<double>(expression->number)
               : std::nullopt;
}

// The value of the first assignment to weight, taking the rules and their statements in order.
const Expr* firstWeightAssignment(const PlasticityDecl& declaration) {
    for (const PlasticityRule& rule : declaration.rules) {
        for (const Statement& statement : rule.statements) {
            // A target of several segments ending in weight does not count, nor does an assignment
            // without a value.
            if (statement.kind == StatementKind::Assignment && statement.target.size() == 1 &&
                statement.target[0] == "weight" && statement.value) {
                return statement.value.get();
            }
        }
    }
    return nullptr;
}

// Copies the field tree depth first; a field without children ends the recursion with an empty
// list.
std::vector<RuntimeConfigField> lowerRuntimeFields(const std::vector<Runtime2Field>& fields) {
    std::vector<RuntimeConfigField> lowered;
    lowered.reserve(fields.size());
    for (const Runtime2Field& field : fields) {
        lowered.push_back({field.name, field.values, lowerRuntimeFields(field.children), field.line});
    }
    return lowered;
}

// The block takes its line from the first field, so the fields must not be empty;
// lowerConfigBlocks tests this before each call.
template <typename Declaration>
RuntimeConfigBlock configBlock(std::string kind, const Declaration& declaration) {
    return {std::move(kind), declaration.name, lowerRuntimeFields(declaration.fields),
            declaration.fields.front().line};
}

}  // namespace

TopologyBuilder::TopologyBuilder(const Program& program, std::uint32_t seed, std::string declarationDirectory)
    : program_(program), generator_(seed), declarationDirectory_(std::move(declarationDirectory)) {
    tabulate(program.neurons, neurons_);
    tabulate(program.populations, populations_);
    tabulate(program.circuits, circuits_);
    tabulate(program.constructs, constructs_);
    tabulate(program.controllers, controllers_);
    tabulate(program.modules, modules_);
    tabulate(program.networks, networks_);
    // Comes before the plasticity rates, because rateOfRule asks for chemistry indices while it
    // walks a product.
    tabulateChemistry();
    collectPlasticityRates();
}

void TopologyBuilder::tabulateChemistry() {
    for (const ChemistryDecl& chemistry : program_.chemistries) {
        for (const StateVarDecl& modulator : chemistry) {
            bool ok = true;  // a part that is not constant counts as 0
            chemistryLevels_[modulator.name] =
                modulator.initial ? evaluateConstant(modulator.initial.get(), ok) : 0.0;
            // A repeated name keeps its first index and uses up no new one, so the indices run 0,
            // 1, 2 without gaps.
            chemistryIndex_.try_emplace(modulator.name, static_cast<std::int32_t>(chemistryIndex_.size()));
        }
    }
}

void TopologyBuilder::collectPlasticityRates() {
    for (const PlasticityDecl& plasticity : program_.plasticities) {
        plasticityRates_[plasticity.name] = rateOfRule(plasticity);
    }
}

// The rate is read from the first assignment to weight: the product of its numbers and at most one
// chemistry level, after dropping a leading "weight +" or "weight -".
PlasticityRate TopologyBuilder::rateOfRule(const PlasticityDecl& declaration) const {
    // A rule without an assignment to weight keeps this rate of 0.02 and -1, meaning no modulator.
    PlasticityRate rate{classifyLearningRule(declaration.name), 0.02, -1};
    const Expr* value = firstWeightAssignment(declaration);
    if (value == nullptr) {
        return rate;
    }
    // For "weight + 0.5 * 0.1" only the right side is walked, which gives a rate of 0.05.
    if (isBinary(value, {"+", "-"}) && isSingleName(value->left.get(), "weight")) {
        value = value->right.get();
    }
    // The neutral start of the product: a formula with no number factor ends at 1.0, not at the
    // 0.02 above.
    rate.learningRate = 1.0;
    collectRateFactors(value, rate);
    return rate;
}

// Walks a product: numbers multiply the rate, a chemistry level becomes the modulator, and any other
// operator or node ends the walk of its branch.
void TopologyBuilder::collectRateFactors(const Expr* factor, PlasticityRate& rate) const {
    // The left factor is handled by recursion and the right one by the loop. Leaving at another
    // operator ends only the current call, so factors outside it still count: (2 * (a + b)) * 3
    // takes 2, skips the sum, then takes 3, giving 6.
    while (factor != nullptr && factor->kind == ExprKind::Binary) {
        if (factor->op != "*") {
            return;
        }
        collectRateFactors(factor->left.get(), rate);
        factor = factor->right.get();
    }
    if (factor == nullptr) {
        return;
    }
    if (factor->kind == ExprKind::Number) {
        rate.learningRate *= factor->number;
    } else if (const std::optional<std::int32_t> index = chemistryIndexOf(factor)) {
        // With several chemistry levels in one product, the last one walked stays as the
        // modulator.
        rate.learningModulator = *index;
    }
}

RuntimeTopology TopologyBuilder::buildNetwork(const std::string& name, std::vector<std::string>& warnings) {
    RuntimeTopology topology;
    topology_ = &topology;
    warnings_ = &warnings;
    network_ = name;
    // The counters, stacks and maps of an earlier build are cleared so that numbering starts again
    // at zero. The random generator is not reseeded here.
    neuronCount_ = 0;
    unitCounter_ = 0;
    edgeTextIds_.clear();
    activeScopes_.clear();
    instanceCount_ = 0;
    parameterStack_.clear();
    learningOwner_.clear();
    // The topology is a local and the warning list belongs to the caller, so neither pointer may
    // outlive the call. A destructor clears them on an exception too.
    struct Detach {
        TopologyBuilder& builder;
        ~Detach() {
            builder.topology_ = nullptr;
            builder.warnings_ = nullptr;
        }
    } detach{*this};

    // Must come first: it advances the unit counter read on the next line, and its scope map gives
    // the neuron ranges that the polarization controls refer to.
    const ScopeMap scope = instantiateScope(UseLevel::Network, name, std::string(), -1, true);
    topology.unitCount = static_cast<std::uint32_t>(unitCounter_);
    lowerConfigBlocks(topology);
    if (const auto network = networks_.find(name); network != networks_.end()) {
        for (const PolarizationControlDecl& control : network->second->polarizationControls) {
            lowerPolarization(control, scope);
        }
        // Only the network's first growth item is read.
        if (!network->second->growths.empty()) {
            topology.growth = readGrowth(network->second->growths.front());
        }
    }
    return topology;
}

// The blocks come from the whole program, whichever network is built. Plasticity blocks follow the
// runtime constructs in the same list.
void TopologyBuilder::lowerConfigBlocks(RuntimeTopology& topology) const {
    for (const Runtime2Construct& construct : program_.runtimeConstructs) {
        topology.runtimeConstructs.push_back(
            {construct.kind, construct.name, lowerRuntimeFields(construct.fields), construct.line});
    }
    for (const NeuronDecl& neuron : program_.neurons) {
        if (!neuron.fields.empty()) {
            topology.neuronConfigs.push_back(configBlock("neuron", neuron));
        }
    }
    for (const PlasticityDecl& plasticity : program_.plasticities) {
        if (!plasticity.fields.empty()) {
            topology.runtimeConstructs.push_back(configBlock("plasticity", plasticity));
        }
    }
}

// A control is added whole or, after one warning, not at all.
void TopologyBuilder::lowerPolarization(const PolarizationControlDecl& control, const ScopeMap& scope) {
    const auto target = scope.find(dottedPath(control.target));
    const auto source = scope.find(dottedPath(control.source));
    // The positive count is required before the target's first neuron is read below. The source
    // must be exactly two wide because its neurons become a pair: a range starting at 10 yields 10
    // and 11.
    if (target == scope.end() || source == scope.end() || target->second.count <= 0 ||
        source->second.count != 2) {
        warn("polarization control: target nenalezen nebo source nema sirku 2");
        return;
    }
    const auto& neurons = topology_->neurons;
    const GroupRange range = target->second;
    const std::int32_t unit = neurons[static_cast<std::size_t>(range.first)].unit;
    // The control stores a single unit number, so each target neuron must share the unit of the
    // first.
    const bool oneUnit =
        std::all_of(neurons.begin() + range.first, neurons.begin() + range.first + range.count,
                    [unit](const TopologyNeuron& neuron) { return neuron.unit == unit; });
    bool ok = true;
    const double amount = evaluateConstant(control.amount.get(), ok);
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected as
    // well.
    if (!oneUnit || !ok || !(amount >= 0.0 && amount <= 1.0)) {
        warn("polarization control: target musi byt v jedne jednotce a by v rozsahu 0..1");
        return;
    }
    const std::int32_t first = source->second.first;
    topology_->polarizationControls.push_back(
        {static_cast<std::uint32_t>(unit), first, first + 1, static_cast<float>(amount)});
}

// A setting whose clause is missing or cannot be read as a number keeps the default of
// GrowthConfig.
GrowthConfig TopologyBuilder::readGrowth(const GrowthDecl& growth) const {
    GrowthConfig config;
    config.enabled = true;
    // Only a literal on the right of the comparison is read: "x < 0.1" gives 0.1, while "0.1 > x"
    // gives nothing for pruning.
    const auto numberRight = [](const Expr* condition, std::initializer_list<std::string_view> operators) {
        return isBinary(condition, operators) ? numberLiteral(condition->right.get()) : std::nullopt;
    };
    if (const std::optional<double> prune = numberRight(growth.pruneWhen.get(), {"<", "<="})) {
        config.pruneThreshold = static_cast<float>(*prune);
    }
    if (const std::optional<double> grow = numberRight(growth.growWhen.get(), {">", ">="})) {
        // The threshold is stored as a square root, so 0.25 becomes 0.5. Negative numbers are
        // raised to 0 first, since their root would be NaN.
        config.growThreshold = static_cast<float>(std::sqrt(std::max(*grow, 0.0)));
    }
    if (growth.growWeight) {
        bool ok = true;
        const double weight = evaluateConstant(growth.growWeight.get(), ok);
        // Unlike a chemistry level, a weight that is not constant is dropped instead of being used
        // with its unknown parts as 0.
        if (ok) {
            config.growWeight = static_cast<float>(weight);
        }
    }
    if (growth.growRate) {
        config.growRate = foldModulatedRate(growth.growRate.get());
    }
    if (growth.pruneRate) {
        config.pruneRate = foldModulatedRate(growth.pruneRate.get());
    }
    config.adjacentLayersOnly = growth.adjacentLayersOnly;
    config.sensoryProtected = growth.sensoryProtected;
    if (growth.maxSynapses) {
        config.maxSynapses = static_cast<std::int32_t>(static_cast<std::uint32_t>(*growth.maxSynapses));
    }
    return config;
}

void TopologyBuilder::warn(std::string message) {
    // Outside buildNetwork no list is attached, and the message is dropped.
    if (warnings_ != nullptr) {
        warnings_->push_back(std::move(message));
    }
}

}  // namespace Trelvik::Core::Quelna
