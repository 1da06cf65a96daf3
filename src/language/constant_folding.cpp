// The builder's constant folder and the two folds built on it: weights (a scale and at most one
// neuromodulator) and modulated rates (linear in at most one neuromodulator level).

#include <array>
#include <cmath>
#include <string_view>

#include "language/topology_builder.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// Lets a failing case clear ok and return in one expression. The evaluators do not set ok back to
// true, so a failure deep in a tree survives to the top; the caller starts it at true and uses the
// value only if it still is.
double notConstant(bool& ok) {
    ok = false;
    return 0.0;
}

// Negates both terms of base + gain * level and keeps the modulator: {2, 0.5, 1} becomes {-2,
// -0.5, 1}.
ModulatedRate negated(ModulatedRate rate) {
    return {-rate.base, -rate.gain, rate.modulator};
}

// Adds term by term; an index below zero means no modulator, so the side that has one supplies it:
// {0.5, 0, -1} plus {0, 1, 3} gives {0.5, 1, 3}.
ModulatedRate addRates(const ModulatedRate& left, const ModulatedRate& right) {
    return {left.base + right.base, left.gain + right.gain,
            left.modulator >= 0 ? left.modulator : right.modulator};
}

// True for a rate that is just a number, which can scale or divide another rate without breaking
// its linear form.
bool isPlain(const ModulatedRate& rate) {
    return rate.gain == 0.0 && rate.modulator < 0;
}

struct BinaryRule {
    std::string_view key;  // the operator
    double (*apply)(double left, double right);
};

// Truth values are 1.0 and 0.0, and any nonzero operand counts as true. Division by zero yields
// 0.0 instead of an infinity.
constexpr std::array<BinaryRule, 12> kBinaryRules{{
    {"+", [](double left, double right) { return left + right; }},
    {"-", [](double left, double right) { return left - right; }},
    {"*", [](double left, double right) { return left * right; }},
    {"/", [](double left, double right) { return right == 0.0 ? 0.0 : left / right; }},
    {">", [](double left, double right) { return left > right ? 1.0 : 0.0; }},
    {"<", [](double left, double right) { return left < right ? 1.0 : 0.0; }},
    {">=", [](double left, double right) { return left >= right ? 1.0 : 0.0; }},
    {"<=", [](double left, double right) { return left <= right ? 1.0 : 0.0; }},
    {"==", [](double left, double right) { return left == right ? 1.0 : 0.0; }},
    {"!=", [](double left, double right) { return left != right ? 1.0 : 0.0; }},
    {"and", [](double left, double right) { return left != 0.0 && right != 0.0 ? 1.0 : 0.0; }},
    {"or", [](double left, double right) { return left != 0.0 || right != 0.0 ? 1.0 : 0.0; }},
}};

struct FunctionRule {
    std::string_view key;  // the callee of a one-argument call
    double (*apply)(double x);
};

// The ok flag tells whether a value is constant, not whether it is finite, so weightRuleOf tests
// the bounds of a random weight for that itself.
constexpr std::array<FunctionRule, 6> kFunctionRules{{
    {"abs", [](double x) { return std::fabs(x); }},
    {"exp", [](double x) { return std::exp(x); }},
    {"log", [](double x) { return std::log(x); }},
    {"tanh", [](double x) { return std::tanh(x); }},
    {"sqrt", [](double x) { return std::sqrt(x); }},
    {"sigmoid", [](double x) { return 1.0 / (std::exp(-x) + 1.0); }},
}};

// Returns null when no key matches, which callers turn into a failed fold. The pointer leads into
// a constant table and stays valid.
template <typename Rule, std::size_t N>
const Rule* findRule(const std::array<Rule, N>& rules, std::string_view key) {
    for (const Rule& rule : rules) {
        if (rule.key == key) {
            return &rule;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<double> TopologyBuilder::findParameter(std::string_view name) const {
    // Searches from the newest frame outwards, so an inner parameter hides an outer one of the
    // same name.
    for (auto frame = parameterStack_.rbegin(); frame != parameterStack_.rend(); ++frame) {
        if (const auto found = frame->find(std::string(name)); found != frame->end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

// The index of a declared neuromodulator named chemistry.<m>.
std::optional<std::int32_t> TopologyBuilder::chemistryIndexOf(const Expr* expression) const {
    // The path must have exactly two segments; a longer one starting with chemistry does not
    // match.
    if (expression == nullptr || expression->kind != ExprKind::Name || expression->path.size() != 2 ||
        expression->path[0] != "chemistry") {
        return std::nullopt;
    }
    const auto found = chemistryIndex_.find(expression->path[1]);
    return found == chemistryIndex_.end() ? std::nullopt : std::optional<std::int32_t>(found->second);
}

double TopologyBuilder::evaluateConstant(const Expr* expression, bool& ok) const {
    if (expression == nullptr) {
        return notConstant(ok);
    }
    switch (expression->kind) {
        case ExprKind::Number:
            return expression->number;
        case ExprKind::Bool:
            return expression->boolValue ? 1.0 : 0.0;
        case ExprKind::String:
            return notConstant(ok);
        case ExprKind::Name: {
            const std::vector<std::string>& path = expression->path;
            // A modulator with a known level is an ordinary number here. This is why
            // foldWeightExpression looks for a modulator before it evaluates, as the index would
            // otherwise be lost in the number.
            if (path.size() == 2 && path[0] == "chemistry") {
                const auto level = chemistryLevels_.find(path[1]);
                return level == chemistryLevels_.end() ? notConstant(ok) : level->second;
            }
            const std::optional<double> parameter = path.size() == 1 ? findParameter(path[0]) : std::nullopt;
            return parameter ? *parameter : notConstant(ok);
        }
        case ExprKind::Call:
            return evaluateCall(*expression, ok);
        case ExprKind::Unary: {
            const double operand = evaluateConstant(expression->operand.get(), ok);
            if (expression->op == "-") {
                return -operand;
            }
            if (expression->op == "not") {
                return operand == 0.0 ? 1.0 : 0.0;
            }
            return notConstant(ok);
        }
        case ExprKind::Binary: {
            // Both sides are evaluated whatever the operator, so there is no short circuit: 0 and
            // x is not constant when x is unknown.
            const double left = evaluateConstant(expression->left.get(), ok);
            const double right = evaluateConstant(expression->right.get(), ok);
            const BinaryRule* rule = findRule(kBinaryRules, expression->op);
            return rule != nullptr ? rule->apply(left, right) : notConstant(ok);
        }
    }
    return notConstant(ok);
}

double TopologyBuilder::evaluateCall(const Expr& call, bool& ok) const {
    std::vector<double> values;
    values.reserve(call.arguments.size());
    // Arguments are evaluated before the callee is looked up, so one that is not constant clears
    // ok whichever function is called.
    for (const ExprPtr& argument : call.arguments) {
        values.push_back(evaluateConstant(argument.get(), ok));
    }
    const std::string& name = call.callee;
    if (values.size() == 1) {
        const FunctionRule* rule = findRule(kFunctionRules, name);
        return rule != nullptr ? rule->apply(values[0]) : notConstant(ok);
    }
    if (values.size() == 2 && name == "min") {
        // The first argument is returned whenever the comparison is false, as on a tie.
        return values[0] > values[1] ? values[1] : values[0];
    }
    if (values.size() == 2 && name == "max") {
        return values[1] > values[0] ? values[1] : values[0];
    }
    return notConstant(ok);
}

// Gives a scale and a modulator index, with -1 for none. If index 2 belongs to chemistry.m, 0.5 *
// chemistry.m gives {0.5, 2}, chemistry.m alone {1.0, 2}, and 2 * 0.25 gives {0.5, -1}. A missing
// or non-constant weight falls back to 0.1 without a modulator.
std::pair<double, std::int32_t> TopologyBuilder::foldWeightExpression(const Expr* weight) const {
    constexpr std::pair<double, std::int32_t> kDefault{0.1, -1};
    if (weight == nullptr) {
        return kDefault;
    }
    if (weight->kind == ExprKind::Binary && weight->op == "*") {
        // Tries the left factor as the modulator, then the right. In a product of two modulators
        // the left one keeps its index, provided the right one has a known level to serve as the
        // scale.
        for (const auto& [name, factor] : {std::pair{weight->left.get(), weight->right.get()},
                                           std::pair{weight->right.get(), weight->left.get()}}) {
            // Each attempt needs its own flag, or a failure in the first would spoil the second.
            bool ok = true;
            if (const std::optional<std::int32_t> index = chemistryIndexOf(name)) {
                const double scale = evaluateConstant(factor, ok);
                if (ok) {
                    return {scale, *index};
                }
            }
        }
    }
    if (const std::optional<std::int32_t> index = chemistryIndexOf(weight)) {
        return {1.0, *index};
    }
    bool ok = true;
    const double value = evaluateConstant(weight, ok);
    return ok ? std::pair{value, std::int32_t{-1}} : kDefault;
}

// Reduces a tree bottom-up to base + gain * level. With index 3 for chemistry.m, (0.5 + 2 *
// chemistry.m) / 4 goes from {0, 2, 3} through {0.5, 2, 3} to {0.125, 0.5, 3}. There is no failure
// flag: a form it cannot express becomes a default ModulatedRate.
ModulatedRate TopologyBuilder::foldModulatedRate(const Expr* expression) const {
    if (expression == nullptr) {
        return {};
    }
    switch (expression->kind) {
        case ExprKind::Number:
            return {expression->number, 0.0, -1};
        case ExprKind::Name: {
            const std::optional<std::int32_t> index = chemistryIndexOf(expression);
            return index ? ModulatedRate{0.0, 1.0, *index} : ModulatedRate{};
        }
        case ExprKind::Unary: {
            const ModulatedRate operand = foldModulatedRate(expression->operand.get());
            return expression->op == "-" ? negated(operand) : operand;
        }
        case ExprKind::Binary: {
            const ModulatedRate left = foldModulatedRate(expression->left.get());
            const ModulatedRate right = foldModulatedRate(expression->right.get());
            const std::string& op = expression->op;
            if (op == "+") {
                return addRates(left, right);
            }
            if (op == "-") {
                return addRates(left, negated(right));
            }
            // One factor must be a plain number, since multiplying two modulated rates would give
            // a squared or mixed term that base and gain cannot hold.
            if (op == "*" && isPlain(left)) {
                return {right.base * left.base, right.gain * left.base, right.modulator};
            }
            if (op == "*" && isPlain(right)) {
                return {right.base * left.base, left.gain * right.base, left.modulator};
            }
            // A modulated divisor is not linear and a zero one has no quotient, so both drop to
            // the default below.
            if (op == "/" && isPlain(right) && right.base != 0.0) {
                return {left.base / right.base, left.gain / right.base, left.modulator};
            }
            return {};
        }
        default:
            return {};
    }
}

}  // namespace Trelvik::Core::Quelna
