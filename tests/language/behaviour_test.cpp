/*
 * Checks the parser rules for the focus, growth, ignition, memory, learning and polarize blocks.
 * The first tests run one rule over a complete block through parseWhole() and read the resulting
 * record, with expressions rendered as prefix text by exprText(). The last test feeds the same
 * rules malformed blocks and compares the message and position of the failure. Together they fix
 * which items a block knows, which separator follows each item word and which values must be plain
 * numbers, not expressions.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "expr_text.hpp"
#include "parse_source.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::exprText;
using Testing::failureOf;
using Testing::ParseFailure;
using Testing::parserFor;

// Runs one block rule over the whole source and checks it stopped at the end.
template <typename Rule>
auto parseWhole(const std::string& source, Rule rule) {
    // A fresh parser for each call, placed at the block's opening word, which the rule itself
    // consumes.
    Parser parser = parserFor(source);
    // The rule is a pointer to a Parser member, so one helper serves rules with different record
    // types. The record is kept until the end check is done.
    auto record = (parser.*rule)();
    // Without this check a rule that stopped early, leaving tokens behind, could still return a
    // record that looks right. ASSERT can't be used here, because it needs a function returning
    // void.
    EXPECT_TRUE(parser.check(TokenKind::End)) << source;
    return record;
}

TEST(Behaviour, FocusItemsAndModes) {
    // Items may come in any order, and mode appears twice: sync is read first and poisson(2.5)
    // replaces it.
    const FocusDecl focus = parseWhole(R"(focus {
        mode: sync;
        until: settled or steps > 10;
        max_steps: 64;
        suppress others by 0.25;
        preempt when salience > 0.9;
        release after: 12;
        mode: poisson(2.5);
    })",
                                       &Parser::parseFocus);
    EXPECT_EQ(focus.mode, FocusMode::Poisson);
    EXPECT_EQ(focus.poissonRate, 2.5);
    // Operators come first in the rendered text, so the grouping is visible: the comparison binds
    // tighter than or. Decimal literals carry an f, as in 0.25f, while the integer 10 stays bare.
    EXPECT_EQ(exprText(focus.until), "(or settled (> steps 10))");
    EXPECT_EQ(focus.maxSteps, 64);
    EXPECT_EQ(exprText(focus.suppressOthersBy), "0.25f");
    EXPECT_EQ(exprText(focus.preemptWhen), "(> salience 0.9f)");
    EXPECT_EQ(focus.releaseAfter, 12);

    // Modes without a rate leave poissonRate at 0.0.
    const FocusDecl async = parseWhole("focus { mode: async; }", &Parser::parseFocus);
    EXPECT_EQ(async.mode, FocusMode::Async);
    EXPECT_EQ(async.poissonRate, 0.0);
    // An integer is accepted as the rate and becomes 40.0. The number must be a literal, though: a
    // name or a minus sign in the brackets is refused below.
    EXPECT_EQ(parseWhole("focus { mode: poisson(40); }", &Parser::parseFocus).poissonRate, 40.0);
    // An absent mode stays empty, so it can be told apart from a mode that was written out.
    EXPECT_FALSE(parseWhole("focus { }", &Parser::parseFocus).mode.has_value());
}

TEST(Behaviour, GrowthItemsAndProtection) {
    // The separator depends on the item: when is followed directly by an expression, rate, weight
    // and delay take a colon, and the three limits take a bare integer.
    const GrowthDecl growth = parseWhole(R"(growth {
        prune when weight < 0.01;
        prune rate: 0.1;
        grow when coactive > 3;
        grow rate: 0.05;
        grow weight: 0.2 * scale;
        grow delay: 2;
        adjacent layers only;
        protect sensory;
        protect relay;
        protect motor;
        max_degree 32;
        max_synapses 4096;
        min_synapses 16;
    })",
                                         &Parser::parseGrowth);
    EXPECT_EQ(exprText(growth.pruneWhen), "(< weight 0.01f)");
    EXPECT_EQ(exprText(growth.pruneRate), "0.1f");
    EXPECT_EQ(exprText(growth.growWhen), "(> coactive 3)");
    EXPECT_EQ(exprText(growth.growRate), "0.05f");
    EXPECT_EQ(exprText(growth.growWeight), "(* 0.2f scale)");
    // The delay is a whole number and not an expression, unlike the weight above it, which may
    // compute with names such as scale.
    EXPECT_EQ(growth.growDelay, 2);
    EXPECT_TRUE(growth.adjacentLayersOnly);
    // The word sensory sets a flag of its own and is not added to the group list. Other names are
    // collected in the order written, one per protect item.
    EXPECT_TRUE(growth.sensoryProtected);
    EXPECT_EQ(growth.protectedGroups, (std::vector<std::string>{"relay", "motor"}));
    EXPECT_EQ(growth.maxDegree, 32);
    EXPECT_EQ(growth.maxSynapses, 4096);
    EXPECT_EQ(growth.minSynapses, 16);

    const GrowthDecl fresh = parseWhole("growth { }", &Parser::parseGrowth);
    // An empty block is valid. Its flags are false, and the delay and degree limit must test as
    // false too.
    EXPECT_FALSE(fresh.adjacentLayersOnly || fresh.sensoryProtected || fresh.growDelay || fresh.maxDegree);
    EXPECT_TRUE(parseWhole("growth { protect sensory; }", &Parser::parseGrowth).protectedGroups.empty());
}

TEST(Behaviour, IgnitionMemoryLearningAndPolarize) {
    // This block assigns with '=', where the other blocks use a colon, and its firing condition
    // takes neither.
    const IgnitionDecl ignition = parseWhole(
        "ignition { score = mean(rate); threshold = 0.4; window = 5; fire when score > threshold; }",
        &Parser::parseIgnition);
    EXPECT_EQ(exprText(ignition.score), "mean(rate)");
    EXPECT_EQ(exprText(ignition.threshold), "0.4f");
    EXPECT_EQ(ignition.window, 5);
    EXPECT_EQ(exprText(ignition.fireWhen), "(> score threshold)");

    // The type is a plain identifier and the capacity a whole number, while decay accepts a full
    // expression.
    const MemoryDecl memory =
        parseWhole("memory { type: episodic; capacity: 128; decay: 0.01; }", &Parser::parseMemory);
    EXPECT_EQ(memory.type, "episodic");
    EXPECT_EQ(memory.capacity, 128);
    EXPECT_EQ(exprText(memory.decay), "0.01f");

    // A repeated item keeps the later value.
    const LearningDecl learning = parseWhole(
        "learning { rule: stdp; rate: 0.1; enabled: phase == 1; rate: base * 0.5; }", &Parser::parseLearning);
    EXPECT_EQ(learning.rule, "stdp");
    // The first rate, 0.1, is replaced as a whole by the later expression; the items between the
    // two are unaffected.
    EXPECT_EQ(exprText(learning.rate), "(* base 0.5f)");
    EXPECT_EQ(exprText(learning.enabled), "(== phase 1)");

    const PolarizeDecl polarize =
        parseWhole("polarize { alpha: 0.9; eta: 0.01; mu: -0.5; dim: 0; }", &Parser::parsePolarize);
    EXPECT_EQ(exprText(polarize.alpha), "0.9f");
    EXPECT_EQ(exprText(polarize.eta), "0.01f");
    // The minus is an operator applied to 0.5, not part of the literal. That is why a negative
    // value works where an expression is expected but fails for items that need a bare integer,
    // such as a capacity of -1.
    EXPECT_EQ(exprText(polarize.mu), "(- 0.5f)");
    EXPECT_EQ(polarize.dim, 0);
}

// Each block has its own separator after the item word, and every item ends in ';'.
TEST(Behaviour, SeparatorsAndUnknownItemsFailAtTheOffendingToken) {
    using Rule = void (*)(Parser&);
    // The six rules return different records. These lambdas drop the result and capture nothing,
    // so they convert to one function pointer type and fit in a single table column.
    const Rule focus = [](Parser& p) { p.parseFocus(); };
    const Rule growth = [](Parser& p) { p.parseGrowth(); };
    const Rule ignition = [](Parser& p) { p.parseIgnition(); };
    const Rule memory = [](Parser& p) { p.parseMemory(); };
    const Rule learning = [](Parser& p) { p.parseLearning(); };
    const Rule polarize = [](Parser& p) { p.parsePolarize(); };
    // A malformed source, the rule to run on it, and the expected failure as message, line and
    // column.
    struct Case {
        std::string source;
        Rule rule;
        ParseFailure failure;
    };
    // Columns count from 1 and give the start of the refused token. In "focus { mode sync; }" the
    // word mode fills columns 9 to 12, so sync is reported at 14. A string token is quoted without
    // its own quotation marks, but its column is that of the opening one. When the source ends too
    // soon the token is shown as <konec>, and trailing blanks count: the text before it has 19
    // characters, so the column is 20.
    const std::vector<Case> cases = {
        {"focus { mode sync; }", focus, {"ocekavano ':' (u 'sync')", 1, 14}},
        {"focus { mode: fast; }", focus, {"neznamy rezim (sync|async|poisson) (u 'fast')", 1, 15}},
        {"focus { mode: 1; }", focus, {"neznamy rezim (sync|async|poisson) (u '1')", 1, 15}},
        {"focus { mode: poisson 2; }", focus, {"ocekavano '(' (u '2')", 1, 23}},
        {"focus { mode: poisson(rate); }", focus, {"ocekavano cislo v poisson(...) (u 'rate')", 1, 23}},
        {"focus { mode: poisson(-2); }", focus, {"ocekavano cislo v poisson(...) (u '-')", 1, 23}},
        {"focus { mode: poisson(2; }", focus, {"ocekavano ')' (u ';')", 1, 24}},
        {"focus { until done; }", focus, {"ocekavano ':' (u 'done')", 1, 15}},
        {"focus { max_steps: 2.5; }", focus, {"ocekavano cele cislo (max_steps) (u '2.5')", 1, 20}},
        {"focus { suppress by 1; }", focus, {"ocekavano klicove slovo 'others' (u 'by')", 1, 18}},
        {"focus { suppress others: 1; }", focus, {"ocekavano klicove slovo 'by' (u ':')", 1, 24}},
        {"focus { preempt: x; }", focus, {"ocekavano klicove slovo 'when' (u ':')", 1, 16}},
        {"focus { release after 3; }", focus, {"ocekavano ':' (u '3')", 1, 23}},
        {"focus { release: 3; }", focus, {"ocekavano klicove slovo 'after' (u ':')", 1, 16}},
        {"focus { hold: 1; }", focus, {"neznamy focus prikaz (u 'hold')", 1, 9}},
        {"focus { mode: sync }", focus, {"ocekavano ';' (u '}')", 1, 20}},
        {"growth { prune delay: 1; }", growth, {"prune when|rate (u 'delay')", 1, 16}},
        {"growth { prune rate 0.1; }", growth, {"ocekavano ':' (u '0.1')", 1, 21}},
        {"growth { prune when: x; }", growth, {"ocekavan vyraz (u ':')", 1, 20}},
        {"growth { grow size: 1; }", growth, {"grow when|rate|weight|delay (u 'size')", 1, 15}},
        {"growth { grow 1; }", growth, {"grow when|rate|weight|delay (u '1')", 1, 15}},
        {"growth { grow delay 2; }", growth, {"ocekavano ':' (u '2')", 1, 21}},
        {"growth { grow delay: 2.5; }", growth, {"ocekavano cele cislo (grow delay) (u '2.5')", 1, 22}},
        {"growth { max_degree: 4; }", growth, {"ocekavano cele cislo (max_degree) (u ':')", 1, 20}},
        {"growth { max_synapses: 4; }", growth, {"ocekavano cele cislo (max_synapses) (u ':')", 1, 22}},
        {"growth { min_synapses: 4; }", growth, {"ocekavano cele cislo (min_synapses) (u ':')", 1, 22}},
        {"growth { adjacent only; }", growth, {"ocekavano klicove slovo 'layers' (u 'only')", 1, 19}},
        {"growth { protect 3; }", growth, {"ocekavan identifikator (chranena skupina) (u '3')", 1, 18}},
        {"growth { shrink; }", growth, {"neznamy growth prikaz (u 'shrink')", 1, 10}},
        {"ignition { score: 1; }", ignition, {"ocekavano '=' (u ':')", 1, 17}},
        {"ignition { threshold 1; }", ignition, {"ocekavano '=' (u '1')", 1, 22}},
        {"ignition { window = 2.5; }", ignition, {"ocekavano cele cislo (window) (u '2.5')", 1, 21}},
        {"ignition { window: 2; }", ignition, {"ocekavano '=' (u ':')", 1, 18}},
        {"ignition { fire = x; }", ignition, {"ocekavano klicove slovo 'when' (u '=')", 1, 17}},
        {"ignition { burst = 1; }",
         ignition,
         {"neznamy ignition prikaz (score|threshold|window|fire when) (u 'burst')", 1, 12}},
        {"memory { type = episodic; }", memory, {"ocekavano ':' (u '=')", 1, 15}},
        {"memory { type: \"episodic\"; }",
         memory,
         {"ocekavan identifikator (typ pameti) (u 'episodic')", 1, 16}},
        {"memory { capacity: -1; }", memory, {"ocekavano cele cislo (capacity) (u '-')", 1, 20}},
        {"memory { size: 1; }", memory, {"neznamy memory prikaz (type|capacity|decay) (u 'size')", 1, 10}},
        {"learning { rule stdp; }", learning, {"ocekavano ':' (u 'stdp')", 1, 17}},
        {"learning { rule: 1; }", learning, {"ocekavan identifikator (pravidlo uceni) (u '1')", 1, 18}},
        {"learning { enabled = true; }", learning, {"ocekavano ':' (u '=')", 1, 20}},
        {"learning { gain: 1; }",
         learning,
         {"neznamy learning prikaz (rule|rate|enabled) (u 'gain')", 1, 12}},
        {"polarize { dim: 2.5; }", polarize, {"ocekavano cele cislo (dim) (u '2.5')", 1, 17}},
        {"polarize { alpha = 1; }", polarize, {"ocekavano ':' (u '=')", 1, 18}},
        {"polarize { beta: 1; }", polarize, {"neznamy polarize prikaz (alpha|eta|mu|dim) (u 'beta')", 1, 12}},
        {"polarize { 1; }", polarize, {"neznamy polarize prikaz (alpha|eta|mu|dim) (u '1')", 1, 12}},
        {"polarize { dim: 2; ", polarize, {"ocekavano '}' (u '<konec>')", 1, 20}},
        {"polarize dim: 2; }", polarize, {"ocekavano '{' (u 'dim')", 1, 10}},
    };
    // The source is printed on a mismatch because many rows share nearly the same message, and the
    // loop carries on to show the remaining ones.
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf(c.source, c.rule), c.failure) << c.source;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
