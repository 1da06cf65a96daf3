#pragma once
// The top-level modulation declarations: plasticity (rules, limits and learning parameters),
// competition (participants, winner rule and actions) and chemistry (neuromodulators). Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "language/expr.hpp"
#include "language/neuron_records.hpp"
#include "language/runtime2_records.hpp"

namespace Trelvik::Core::Quelna {

struct PlasticityRule {
    ExprPtr condition;
    std::vector<Statement> statements;
};

struct PlasticityLimit {
    std::string variable;
    double low = 0.0;
    double high = 0.0;
};

struct PlasticityDecl {
    std::string name;
    std::vector<PlasticityRule> rules;
    std::vector<PlasticityLimit> limits;
    // The learning parameters rule, tau_pre, tau_post, a_plus, a_minus and polarity.
    std::vector<Runtime2Field> fields;
};

enum class WinnerRuleKind : std::uint8_t { Max = 0, Min = 1, Named = 2 };

struct WinnerRule {
    WinnerRuleKind kind = WinnerRuleKind::Max;
    ExprPtr expression;     // Max and Min
    std::string criterion;  // Named
};

enum class WinnerActionKind : std::int32_t { Boost = 0, Suppress = 1, SuppressOthers = 2, Statement = 3 };

struct WinnerAction {
    WinnerActionKind kind = WinnerActionKind::Boost;
    std::string target;   // Boost and Suppress
    ExprPtr amount;       // Boost, Suppress and SuppressOthers
    Statement statement;  // WinnerActionKind::Statement, held by value
};

enum class CompetitionSelector : std::int32_t { Emergent = 0, Argmax = 1 };

struct CompetitionDecl {
    std::string name;
    std::vector<std::string> participants;
    std::optional<WinnerRule> winner;
    std::vector<WinnerAction> onWinner;  // the actions of all on-winner blocks
    std::optional<std::int64_t> everyTicks;
    std::optional<CompetitionSelector> selector;
};

// The neuromodulators of one chemistry block: `name`, `type` and the literal `initial` (or null).
using ChemistryDecl = std::vector<StateVarDecl>;

}  // namespace Trelvik::Core::Quelna
