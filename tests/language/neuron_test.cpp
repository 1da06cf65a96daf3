/*
 * Runs small circuit sources through the parser and checks the neuron-related records that come
 * out, or the exact message, line and column when parsing fails. Sources go in either whole,
 * through parseSource and programFailure, or to a single grammar rule on a parser from parserFor.
 * Expression trees and statement lists are turned back into short text first, so an expected tree
 * fits in one string such as "(* v 2)". Every parserFor call lexes its own source into a new
 * parser, so the cases share no position or state and can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "expr_text.hpp"
#include "parse_source.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::exprText;
using Testing::failureOf;
using Testing::ParseFailure;
using Testing::parserFor;
using Testing::parseSource;
using Testing::programFailure;

using Path = std::vector<std::string>;

// Flattens statements to one string apiece, in source order, so that a block can be compared with
// a plain list and a mismatch prints readably. A call becomes its expression text, as in "reset(v,
// 0)"; an assignment becomes target, operator and value, as in "v += 2".
std::vector<std::string> statementTexts(const std::vector<Statement>& statements) {
    std::vector<std::string> texts;
    for (const Statement& s : statements) {
        // Calls must leave the loop body here: their target is empty, and what they hold is in
        // `call`, not in `op` and `value`.
        if (s.kind == StatementKind::Call) {
            texts.push_back(exprText(s.call));
            continue;
        }
        std::string target;
        for (const std::string& segment : s.target) {
            // The dot goes in front of every segment but the first, so {"a", "b"} gives "a.b" and
            // a one-segment path has no stray dot.
            target += (target.empty() ? "" : ".") + segment;
        }
        texts.push_back(target + " " + s.op + " " + exprText(s.value));
    }
    return texts;
}

// Nearly every kind of neuron item appears twice here, to pin down what a repeat does. State,
// decay and plain field entries pile up in source order, while input, output, emit, fire when and
// on fire keep the last one written.
TEST(Neuron, LaterBlocksReplaceAndListsAccumulate) {
    const Program program = parseSource(R"(
neuron lif {
  state { v: float = 0; }
  state { u: float = 1.5; spiking: bool = true; tag: text = "a"; bare: float; }
  input sum(weighted);
  input drive = max;
  output { v = 1; }
  output { v += 2; reset(v, 0); }
  emit v;
  emit v * 2;
  fire when v > 1;
  fire when v >= theta and not blocked;
  on fire { v = 0; }
  on fire { u -= 1; }
  decay v by 0.5;
  decay u by 0.25 * v;
  threshold = 1.0;
  tau_m 20 ms;
})");
    ASSERT_EQ(program.neurons.size(), 1u);
    const NeuronDecl& neuron = program.neurons[0];
    EXPECT_EQ(neuron.name, "lif");
    // One entry from the first state block and four from the second.
    ASSERT_EQ(neuron.states.size(), 5u);
    EXPECT_EQ(neuron.states[0].name, "v");
    EXPECT_EQ(neuron.states[0].type, "float");
    EXPECT_EQ(exprText(neuron.states[0].initial), "0");
    // The text form keeps integer and fractional literals apart: 0 prints as "0", 1.5 as "1.5f".
    EXPECT_EQ(exprText(neuron.states[1].initial), "1.5f");
    EXPECT_EQ(exprText(neuron.states[2].initial), "true");
    EXPECT_EQ(exprText(neuron.states[3].initial), "\"a\"");
    // A state without "=" has a null initial value rather than a default literal, so code that
    // reads it has to test for null first.
    EXPECT_EQ(neuron.states[4].initial, nullptr);
    ASSERT_TRUE(neuron.input.has_value());
    EXPECT_EQ(neuron.input->name, "drive");
    EXPECT_EQ(neuron.input->mode, InputMode::Max);
    // The second output block replaces the first as a whole: "v = 1" is gone, not merged with the
    // later statements.
    EXPECT_EQ(statementTexts(neuron.output), (std::vector<std::string>{"v += 2", "reset(v, 0)"}));
    EXPECT_EQ(exprText(neuron.emit), "(* v 2)");
    EXPECT_EQ(exprText(neuron.fireWhen), "(and (>= v theta) (not blocked))");
    EXPECT_EQ(statementTexts(neuron.onFire), (std::vector<std::string>{"u -= 1"}));
    ASSERT_EQ(neuron.decays.size(), 2u);
    EXPECT_EQ(neuron.decays[1].target, Path{"u"});
    EXPECT_EQ(exprText(neuron.decays[1].amount), "(* 0.25f v)");
    ASSERT_EQ(neuron.fields.size(), 2u);
    EXPECT_EQ(neuron.fields[0].name, "threshold");
    EXPECT_EQ(neuron.fields[1].values, (std::vector<std::string>{"20", "ms"}));
    EXPECT_EQ(neuron.fields[1].line, 18);
}

TEST(Neuron, InputRuleForms) {
    struct Case {
        std::string source;
        std::string name;
        InputMode mode;
        std::string modeName;
    };
    // What follows a word decides its role. "sum" before "(" is the weighted mode, but "sum"
    // before "=" is the name of the input, so "input sum = average;" gives name "sum" and mode
    // Average. A mode word outside the built-in ones, such as softmax, becomes Named and keeps its
    // spelling in modeName, which is empty for the rest.
    const std::vector<Case> cases = {
        {"input sum(weighted);", "", InputMode::WeightedSum, ""},
        {"input max;", "", InputMode::Max, ""},
        {"input average;", "", InputMode::Average, ""},
        {"input softmax;", "", InputMode::Named, "softmax"},
        {"input x = max;", "x", InputMode::Max, ""},
        {"input sum = average;", "sum", InputMode::Average, ""},
        {"input sum = sum ( weighted );", "sum", InputMode::WeightedSum, ""},
    };
    for (const Case& c : cases) {
        const InputDecl input = parserFor(c.source).parseInput();
        EXPECT_EQ(input.name, c.name) << c.source;
        EXPECT_EQ(input.mode, c.mode) << c.source;
        EXPECT_EQ(input.modeName, c.modeName) << c.source;
    }
}

TEST(Neuron, StatementsAreCallsOrAssignments) {
    const std::vector<Statement> statements =
        parserFor("{ a.b = 1; c *= 2; d /= 3; e -= 4; f(); g(x, y + 1); h (1); }").parseStatementBlock();
    // The space in "h (1)" does not matter: it still reads as a call.
    EXPECT_EQ(statementTexts(statements), (std::vector<std::string>{"a.b = 1", "c *= 2", "d /= 3", "e -= 4",
                                                                    "f()", "g(x, (+ y 1))", "h(1)"}));
    EXPECT_EQ(statements[0].target, (Path{"a", "b"}));
    // The two statement kinds leave each other's parts unset: an assignment has a null call, and a
    // call has an empty target.
    EXPECT_EQ(statements[0].call, nullptr);
    EXPECT_EQ(statements[4].kind, StatementKind::Call);
    EXPECT_TRUE(statements[4].target.empty());
}

TEST(Neuron, NeuronGroupCountForms) {
    const std::vector<NeuronGroupDecl> groups =
        parserFor("neurons { a: lif[12]; b: lif[vocab_file \"words.txt\"]; c: izh[width]; }").parseNeurons();
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].name, "a");
    EXPECT_EQ(groups[0].type, "lif");
    EXPECT_EQ(groups[0].count, 12);
    EXPECT_EQ(groups[1].vocabFile, "words.txt");
    // A count of 0 means that the size comes from elsewhere, here from the vocabulary file and,
    // for group c, from the parameter "width".
    EXPECT_EQ(groups[1].count, 0);
    EXPECT_EQ(groups[2].type, "izh");
    EXPECT_EQ(groups[2].countParameter, "width");
    EXPECT_EQ(groups[2].count, 0);
    EXPECT_TRUE(parserFor("neurons { }").parseNeurons().empty());
}

TEST(Neuron, ScopeItemsOfTheNeuronGrammar) {
    const ClampDecl bare = parserFor("clamp out.x to ch;").parseClamp();
    EXPECT_EQ(bare.target, (Path{"out", "x"}));
    EXPECT_EQ(bare.channel, "ch");
    // The "when" part is optional, and leaving it out shows as a null condition.
    EXPECT_EQ(bare.condition, nullptr);
    EXPECT_EQ(exprText(parserFor("clamp a to ch when t > 3;").parseClamp().condition), "(> t 3)");

    const DecayDecl decay = parserFor("decay m.v by 0.1;").parseDecay();
    EXPECT_EQ(decay.target, (Path{"m", "v"}));
    EXPECT_EQ(exprText(decay.amount), "0.1f");

    const OnEventDecl handler = parserFor("on reward { gain += 1; }").parseOnEvent();
    EXPECT_EQ(handler.event, "reward");
    EXPECT_EQ(statementTexts(handler.statements), std::vector<std::string>{"gain += 1"});

    EXPECT_EQ(parserFor("signal").parseFlowType(), FlowType::Signal);
    EXPECT_EQ(parserFor("event").parseFlowType(), FlowType::Event);
    EXPECT_EQ(parserFor("state").parseFlowType(), FlowType::State);
}

TEST(Neuron, NeuronDeclarationFailsAtTheOffendingToken) {
    // Positions start at 1 and point at the first token that cannot continue the rule, not at the
    // start of the declaration. In "neuron { }" the name is missing, so the brace at column 8 is
    // reported. When the source runs out, the position is that of the end token: after two full
    // lines, 3:1. A minus is a token of its own, so a state cannot start at -1.
    const std::vector<std::pair<std::string, ParseFailure>> cases = {
        {"neuron { }", {"ocekavan identifikator (nazev neuronu) (u '{')", 1, 8}},
        {"neuron n\n  emit 1;", {"ocekavano '{' (u 'emit')", 2, 3}},
        {"neuron n {\n  Threshold 1;\n}", {"neznamy prvek tela neuronu (u 'Threshold')", 2, 3}},
        {"neuron n { 3; }", {"neznamy prvek tela neuronu (u '3')", 1, 12}},
        {"neuron n { on spike { } }", {"ocekavano klicove slovo 'fire' (u 'spike')", 1, 15}},
        {"neuron n { fire if x; }", {"ocekavano klicove slovo 'when' (u 'if')", 1, 17}},
        {"neuron n { emit x }", {"ocekavano ';' (u '}')", 1, 19}},
        {"neuron n {\n  emit x;\n", {"ocekavano '}' (u '<konec>')", 3, 1}},
        {"neuron n { state { v: float = -1; } }", {"ocekavan literal (cislo/bool/retezec) (u '-')", 1, 31}},
        {"neuron n { state { v float; } }", {"ocekavano ':' (u 'float')", 1, 22}},
        {"neuron n { state { v: 1; } }", {"ocekavan identifikator (typ) (u '1')", 1, 23}},
        {"neuron n { input sum; }", {"ocekavano '(' (u ';')", 1, 21}},
        {"neuron n { input sum(plain); }", {"ocekavano klicove slovo 'weighted' (u 'plain')", 1, 22}},
        {"neuron n { input 3; }", {"ocekavan identifikator (nazev vstupniho modu) (u '3')", 1, 18}},
        {"neuron n { output { v == 1; } }", {"ocekavan operator prirazeni (= += -= *= /=) (u '==')", 1, 23}},
        {"neuron n { output { 1 = v; } }", {"ocekavan identifikator (endpoint) (u '1')", 1, 21}},
        {"neuron n { output { f(1) } }", {"ocekavano ';' (u '}')", 1, 26}},
        {"neuron n { decay v 0.5; }", {"ocekavano klicove slovo 'by' (u '0.5')", 1, 20}},
        {"neuron n { tau_m 1 }", {"ocekavano ';' (u '}')", 1, 20}},
    };
    for (const auto& [source, failure] : cases) {
        EXPECT_EQ(programFailure(source), failure) << source;
    }
}

TEST(Neuron, ScopeItemsFailAtTheOffendingToken) {
    const auto neurons = [](Parser& parser) { parser.parseNeurons(); };
    const auto clamp = [](Parser& parser) { parser.parseClamp(); };
    // The same text is expected for a fraction, a string and a minus sign in the count brackets,
    // so it is built once and the offending token is appended per case.
    const std::string countWhat =
        "ocekavano cele cislo (pocet neuronu (nebo vocab_file \"...\" / <parametr>))";
    // The rule travels with each case because these items are parsed on their own, without a
    // surrounding program. String tokens are quoted back without their quotation marks, so "x" in
    // the source reads as 'x' in the message, while the column is that of the opening quote.
    const std::vector<std::tuple<std::string, std::function<void(Parser&)>, ParseFailure>> cases = {
        {"neurons { a: lif[2.5]; }", neurons, {countWhat + " (u '2.5')", 1, 18}},
        {"neurons { a: lif[\"x\"]; }", neurons, {countWhat + " (u 'x')", 1, 18}},
        {"neurons { a: lif[-1]; }", neurons, {countWhat + " (u '-')", 1, 18}},
        {"neurons { a: lif[vocab_file words]; }",
         neurons,
         {"ocekavana cesta (retezec) ve 'vocab_file' (u 'words')", 1, 29}},
        {"neurons { a lif[1]; }", neurons, {"ocekavano ':' (u 'lif')", 1, 13}},
        {"neurons { a: lif 1; }", neurons, {"ocekavano '[' (u '1')", 1, 18}},
        {"neurons { a: lif[1; }", neurons, {"ocekavano ']' (u ';')", 1, 19}},
        {"neurons { a: lif[1] }", neurons, {"ocekavano ';' (u '}')", 1, 21}},
        {"neurons { 1: lif[1]; }", neurons, {"ocekavan identifikator (nazev skupiny) (u '1')", 1, 11}},
        {"neurons { a: 2[1]; }", neurons, {"ocekavan identifikator (typ neuronu) (u '2')", 1, 14}},
        {"neurons {\n  a: lif[1];", neurons, {"ocekavano '}' (u '<konec>')", 2, 13}},
        {"clamp a ch;", clamp, {"ocekavano klicove slovo 'to' (u 'ch')", 1, 9}},
        {"clamp a to 1;", clamp, {"ocekavan identifikator (kanal klampu) (u '1')", 1, 12}},
        {"on { }",
         [](Parser& parser) { parser.parseOnEvent(); },
         {"ocekavan identifikator (nazev udalosti) (u '{')", 1, 4}},
        {"stream",
         [](Parser& parser) { parser.parseFlowType(); },
         {"ocekavan typ toku (signal|event|state) (u 'stream')", 1, 1}},
    };
    for (const auto& [source, rule, failure] : cases) {
        EXPECT_EQ(failureOf(source, rule), failure) << source;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
