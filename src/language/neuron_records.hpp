#pragma once
// The neuron family of the syntax tree: the neuron type with its state, input rule, statement blocks
// and numeric parameters, and the neuron-level scope items (neuron groups, event handlers, clamps and
// decays). Plain values owned by their parent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "language/expr.hpp"
#include "language/runtime2_records.hpp"

namespace Trelvik::Core::Quelna {

struct StateVarDecl {
    std::string type;
    std::string name;
    ExprPtr initial;  // a literal; null when no initial value is written
};

enum class InputMode : std::int32_t { WeightedSum = 0, Max = 1, Average = 2, Named = 3 };

struct InputDecl {
    std::string name;  // empty unless the rule names its input
    InputMode mode = InputMode::WeightedSum;
    std::string modeName;  // only for InputMode::Named
};

enum class StatementKind : std::int32_t { Assignment = 0, Call = 1 };

struct Statement {
    StatementKind kind = StatementKind::Assignment;
    std::vector<std::string> target;  // the assigned path
    std::string op;                   // "=", "+=", "-=", "*=" or "/="
    ExprPtr value;
    ExprPtr call;  // the Call node of a call statement
};

struct DecayDecl {
    std::vector<std::string> target;
    ExprPtr amount;
};

struct NeuronDecl {
    std::string name;
    std::vector<StateVarDecl> states;  // of all state blocks
    std::optional<InputDecl> input;
    std::vector<Statement> output;
    ExprPtr emit;
    ExprPtr fireWhen;
    std::vector<Statement> onFire;
    std::vector<DecayDecl> decays;
    std::vector<Runtime2Field> fields;  // the numeric dynamics parameters
};

// One entry of a `neurons` block. Exactly one count form is set: `count`, `vocabFile` or
// `countParameter`; `count` stays 0 for the other two.
struct NeuronGroupDecl {
    std::string name;
    std::string type;
    std::int64_t count = 0;
    std::string vocabFile;
    std::string countParameter;
};

struct OnEventDecl {
    std::string event;
    std::vector<Statement> statements;
};

struct ClampDecl {
    std::vector<std::string> target;
    std::string channel;
    ExprPtr condition;  // null without `when`
};

}  // namespace Trelvik::Core::Quelna
