/*
 * Checks how the parser reads connections, plasticity rules, competitions, compete statements and
 * chemistry blocks, and where it stops on bad input. Success tests parse a source, through a
 * single parser rule or as a whole program, and inspect the resulting declaration, with
 * expressions compared as text from exprText. Failure tests are tables: failureOf runs one rule on
 * one source, and the result must equal the expected message, line and column. The tables also
 * mark the limits of what the success tests accept, such as the largest delay.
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

using Path = std::vector<std::string>;

// Parses one connect declaration and also requires that nothing is left over, so a rule that stops
// too early is reported. The check is an EXPECT, so the declaration is still returned and the
// caller's own checks run as well.
ConnectDecl connectOf(const std::string& source) {
    Parser parser = parserFor(source);
    ConnectDecl connect = parser.parseConnect();
    EXPECT_TRUE(parser.check(TokenKind::End)) << source;
    return connect;
}

TEST(Connect, WithoutPropertiesEveryOptionalStaysEmpty) {
    const ConnectDecl connect = connectOf("connect a.out -> b.c.in;");
    EXPECT_EQ(connect.from, (Path{"a", "out"}));
    EXPECT_EQ(connect.to, (Path{"b", "c", "in"}));
    // One set optional is enough to make the whole expression true and fail the test. The weight
    // is a pointer and the gate a path, so their unset states, null and empty, are checked
    // separately.
    EXPECT_FALSE(connect.pattern || connect.delay || connect.plasticity || connect.synapse ||
                 connect.adapter);
    EXPECT_EQ(connect.weight, nullptr);
    EXPECT_TRUE(connect.gate.empty());
    // A property block may be followed by one ';' or none.
    EXPECT_FALSE(connectOf("connect a -> b { }").pattern);
    EXPECT_FALSE(connectOf("connect a -> b { };").pattern);
}

TEST(Connect, PropertiesRepeatedKeepTheLast) {
    // Each property is given twice with different values, so keeping the first or joining the two
    // would show. For the gate, joining would give five segments instead of the three of g.two.x.
    const ConnectDecl connect = connectOf(R"(connect a -> b {
        pattern: full; pattern: random;
        weight: 0.5; weight: w * 2;
        delay: 3; delay: 2147483647;
        plasticity: p1; plasticity: p2;
        synapse: s1; synapse: s2;
        gate: g.one; gate: g.two.x;
        adapter low_rank as first { rank: 8; alpha: 2; activation: relu; learning: frozen;
                                    init_a: normal; init_b: ones; }
        adapter low_rank as second { rank: 4; }
    })");
    EXPECT_EQ(connect.pattern, "random");
    EXPECT_EQ(exprText(connect.weight), "(* w 2)");
    // This is the largest 32-bit signed value and the highest delay accepted; the table in
    // FailsAtTheOffendingToken refuses 2147483648, one more.
    EXPECT_EQ(connect.delay, 2147483647);
    EXPECT_EQ(connect.plasticity, "p2");
    EXPECT_EQ(connect.synapse, "s2");
    EXPECT_EQ(connect.gate, (Path{"g", "two", "x"}));
    // Stops the test here if there is no adapter, because the dereference below would be undefined
    // on an empty optional.
    ASSERT_TRUE(connect.adapter.has_value());
    // The second adapter replaces the first whole: what it does not set is back at its default.
    const LowRankAdapterDecl& adapter = *connect.adapter;
    EXPECT_EQ(adapter.name, "second");
    EXPECT_EQ(adapter.rank, 4);
    EXPECT_EQ(adapter.alpha, 1.0);
    EXPECT_EQ(adapter.activation, "linear");
    EXPECT_EQ(adapter.learning, "eligibility");
    EXPECT_EQ(adapter.initA, "kaiming_uniform");
    EXPECT_EQ(adapter.initB, "zero");
}

TEST(Connect, AdapterParametersAreRead) {
    // Alpha comes before rank here, so the parameters aren't tied to one order. Alpha may be
    // negative and fractional, while a rank with a minus sign is refused in the failure table.
    const ConnectDecl connect = connectOf(
        "connect a -> b { adapter low_rank as lr { alpha: -0.5; rank: 16; activation: tanh; learning: "
        "frozen; "
        "init_a: normal; init_b: ones; } }");
    const LowRankAdapterDecl& adapter = connect.adapter.value();
    EXPECT_EQ(adapter.rank, 16);
    EXPECT_EQ(adapter.alpha, -0.5);
    EXPECT_EQ(adapter.activation, "tanh");
    EXPECT_EQ(adapter.learning, "frozen");
    EXPECT_EQ(adapter.initA, "normal");
    EXPECT_EQ(adapter.initB, "ones");
}

TEST(Connect, FailsAtTheOffendingToken) {
    const std::vector<std::pair<std::string, ParseFailure>> cases = {
        {"connect a -> b", {"ocekavano ';' (u '<konec>')", 1, 15}},
        {"connect a b;", {"ocekavano '->' (u 'b')", 1, 11}},
        {"connect -> b;", {"ocekavan identifikator (endpoint) (u '->')", 1, 9}},
        // The delay is a unitless integer that the JORV engine reads as nanoseconds.
        {"connect a -> b { delay: 5 ms; }", {"ocekavano ';' (u 'ms')", 1, 27}},
        {"connect a -> b { delay: 1.5; }", {"ocekavano cele cislo (delay) (u '1.5')", 1, 25}},
        {"connect a -> b { delay: -1; }", {"ocekavano cele cislo (delay) (u '-')", 1, 25}},
        // Beyond 32 signed bits the engine's delay would wrap: refused at the integer.
        {"connect a -> b { delay: 2147483648; }",
         {"delay je mimo rozsah (nejvyse 2147483647) (u '2147483648')", 1, 25}},
        {"connect a -> b { delay: 4294967297; }",
         {"delay je mimo rozsah (nejvyse 2147483647) (u '4294967297')", 1, 25}},
        {"connect a -> b { delay 5; }", {"ocekavano ':' (u '5')", 1, 24}},
        {"connect a -> b { pattern: 1; }", {"ocekavan identifikator (vzor) (u '1')", 1, 27}},
        {"connect a -> b { plasticity: ; }", {"ocekavan identifikator (plasticita) (u ';')", 1, 30}},
        {"connect a -> b { synapse: 2; }", {"ocekavan identifikator (typ synapse) (u '2')", 1, 27}},
        {"connect a -> b { weight: ; }", {"ocekavan vyraz (u ';')", 1, 26}},
        {"connect a -> b { gate: x. ; }", {"ocekavan identifikator (segment endpointu) (u ';')", 1, 27}},
        {"connect a -> b { mode: x; }",
         {"neznama vlastnost connect (pattern|weight|delay|plasticity|synapse|gate|adapter) (u 'mode')", 1,
          18}},
        {"connect a -> b { pattern: full }", {"ocekavano ';' (u '}')", 1, 32}},
        {"connect a -> b {\n  pattern: full;\n", {"ocekavano '}' (u '<konec>')", 3, 1}},
        {"connect a -> b { adapter lora as x { } }",
         {"podporovan je pouze adapter low_rank (u 'as')", 1, 31}},
        {"connect a -> b { adapter 1 as x { } }", {"ocekavan identifikator (typ adapteru) (u '1')", 1, 26}},
        {"connect a -> b { adapter low_rank x { } }", {"ocekavano klicove slovo 'as' (u 'x')", 1, 35}},
        {"connect a -> b { adapter low_rank as { } }",
         {"ocekavan identifikator (jmeno adapteru) (u '{')", 1, 38}},
        {"connect a -> b { adapter low_rank as x ; }", {"ocekavano '{' (u ';')", 1, 40}},
        {"connect a -> b { adapter low_rank as x { rank: -4; } }",
         {"ocekavano cele cislo (rank) (u '-')", 1, 48}},
        {"connect a -> b { adapter low_rank as x { alpha: a; } }",
         {"ocekavano cislo (alpha) (u 'a')", 1, 49}},
        {"connect a -> b { adapter low_rank as x { dropout: 1; } }",
         {"neznamy parametr low_rank adapteru (u 'dropout')", 1, 42}},
        {"connect a -> b { adapter low_rank as x { init_a: 1; } }",
         {"ocekavan identifikator (inicializace A) (u '1')", 1, 50}},
    };
    for (const auto& [source, failure] : cases) {
        EXPECT_EQ(failureOf(source, [](Parser& parser) { parser.parseConnect(); }), failure) << source;
    }
}

TEST(Plasticity, CollectsRulesLimitsAndParameters) {
    const Program program = parseSource(R"(plasticity stdp_like {
  rule pair;
  when pre and post { w += a_plus * x; reset(x); }
  limit w between -1 and 2;
  limit x between 0.5 and 1.5;
  tau_pre = 20 ms;
  when post { w -= 1; }
  polarity { sign -1; }
})");
    ASSERT_EQ(program.plasticities.size(), 1u);
    const PlasticityDecl& plasticity = program.plasticities[0];
    EXPECT_EQ(plasticity.name, "stdp_like");
    ASSERT_EQ(plasticity.rules.size(), 2u);
    EXPECT_EQ(exprText(plasticity.rules[0].condition), "(and pre post)");
    EXPECT_EQ(plasticity.rules[0].statements.size(), 2u);
    EXPECT_EQ(exprText(plasticity.rules[1].condition), "post");
    ASSERT_EQ(plasticity.limits.size(), 2u);
    EXPECT_EQ(plasticity.limits[0].variable, "w");
    // The minus sign is accepted in a limit and becomes part of the bound; the failure table shows
    // that a lone minus without a number is refused.
    EXPECT_EQ(plasticity.limits[0].low, -1.0);
    EXPECT_EQ(plasticity.limits[0].high, 2.0);
    EXPECT_EQ(plasticity.limits[1].low, 0.5);
    // Fields are the entries that are neither 'when' nor 'limit': rule, tau_pre and polarity, in
    // source order. Despite its word, 'rule pair;' is therefore a field and not one of the two
    // rules above.
    ASSERT_EQ(plasticity.fields.size(), 3u);
    EXPECT_EQ(plasticity.fields[0].name, "rule");
    // A field keeps its tokens as text, with the equals sign first and the number and unit apart;
    // nothing is converted to a duration.
    EXPECT_EQ(plasticity.fields[1].values, (std::vector<std::string>{"=", "20", "ms"}));
    EXPECT_EQ(plasticity.fields[2].children.size(), 1u);
    // The implied requirement sits at the first learning parameter.
    ASSERT_EQ(program.requirements.size(), 1u);
    EXPECT_EQ(program.requirements[0].line, 2);
}

TEST(Competition, ReadsParticipantsWinnerActionsPeriodAndSelector) {
    // Repeated parts are treated in two ways: a second 'winner takes' replaces the first, while a
    // second 'on winner' block adds its actions to those already read, here two and then four.
    const Program program = parseSource(R"(competition race {
  participants { left; right; }
  winner takes max(score);
  winner takes min(cost + 1);
  on winner { boost winner_group by 2; suppress others by 0.5; }
  every 10 ticks;
  on winner { suppress othersX by 1; suppress left by x; gain += 1; note(1); }
  selector: argmax;
})");
    ASSERT_EQ(program.competitions.size(), 1u);
    const CompetitionDecl& competition = program.competitions[0];
    EXPECT_EQ(competition.name, "race");
    EXPECT_EQ(competition.participants, (std::vector<std::string>{"left", "right"}));
    ASSERT_TRUE(competition.winner.has_value());
    EXPECT_EQ(competition.winner->kind, WinnerRuleKind::Min);
    EXPECT_EQ(exprText(competition.winner->expression), "(+ cost 1)");
    EXPECT_EQ(competition.everyTicks, 10);
    EXPECT_EQ(competition.selector, CompetitionSelector::Argmax);

    const std::vector<WinnerAction>& actions = competition.onWinner;
    ASSERT_EQ(actions.size(), 6u);
    EXPECT_EQ(actions[0].kind, WinnerActionKind::Boost);
    EXPECT_EQ(actions[0].target, "winner_group");
    EXPECT_EQ(exprText(actions[0].amount), "2");
    EXPECT_EQ(actions[1].kind, WinnerActionKind::SuppressOthers);
    EXPECT_EQ(actions[1].target, "");
    EXPECT_EQ(exprText(actions[1].amount), "0.5f");
    // The word 'others' is matched whole: alone it gives the separate kind with an empty target,
    // as above, but othersX only starts with it and stays an ordinary target name.
    EXPECT_EQ(actions[2].kind, WinnerActionKind::Suppress);
    EXPECT_EQ(actions[2].target, "othersX");
    EXPECT_EQ(actions[3].target, "left");
    EXPECT_EQ(exprText(actions[3].amount), "x");
    // An action that starts with neither boost nor suppress is parsed as a statement: 'gain += 1'
    // is an assignment and 'note(1)' a call.
    EXPECT_EQ(actions[4].kind, WinnerActionKind::Statement);
    EXPECT_EQ(actions[4].statement.op, "+=");
    EXPECT_EQ(actions[4].statement.target, Path{"gain"});
    EXPECT_EQ(actions[5].statement.kind, StatementKind::Call);
}

TEST(Competition, MinimalAndNamedForms) {
    // The participants block may be empty but not absent: the failure table refuses a competition
    // that begins with 'winner'.
    const Program program = parseSource(
        "competition a { participants { } }\n"
        "competition b { participants { x; } winner takes loudest; selector: emergent; }");
    ASSERT_EQ(program.competitions.size(), 2u);
    const CompetitionDecl& empty = program.competitions[0];
    EXPECT_TRUE(empty.participants.empty());
    EXPECT_FALSE(empty.winner || empty.everyTicks || empty.selector);
    const CompetitionDecl& named = program.competitions[1];
    // max and min take an expression in parentheses; another word, like loudest, is kept as a
    // criterion name and leaves the expression null.
    EXPECT_EQ(named.winner->kind, WinnerRuleKind::Named);
    EXPECT_EQ(named.winner->criterion, "loudest");
    EXPECT_EQ(named.winner->expression, nullptr);
    EXPECT_EQ(named.selector, CompetitionSelector::Emergent);
}

// An absent period and a period of 0 are different results: the first leaves the optional empty,
// the second stores 0 and is accepted by the parser.
TEST(Compete, PeriodIsOptional) {
    const CompeteDecl plain = parserFor("compete race;").parseCompete();
    EXPECT_EQ(plain.competition, "race");
    EXPECT_FALSE(plain.everyTicks.has_value());
    EXPECT_EQ(parserFor("compete race every 0 ticks;").parseCompete().everyTicks, 0);
    EXPECT_EQ(parserFor("compete race every 25 ticks;").parseCompete().everyTicks, 25);
}

TEST(Chemistry, OneDeclarationPerBlock) {
    const Program program = parseSource(
        "chemistry { dopamine: level = 0.5; serotonin: level; ach: flag = true; }\n"
        "chemistry { }\n"
        "chemistry { noradrenaline: level = 1; }");
    // Blocks aren't merged: the empty one in the middle still takes its place, so the third block
    // is at index 2.
    ASSERT_EQ(program.chemistries.size(), 3u);
    const ChemistryDecl& first = program.chemistries[0];
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].name, "dopamine");
    EXPECT_EQ(first[0].type, "level");
    EXPECT_EQ(exprText(first[0].initial), "0.5f");
    // An entry without '=' has a null initial value, which keeps it apart from one set to zero or
    // false.
    EXPECT_EQ(first[1].initial, nullptr);
    EXPECT_EQ(exprText(first[2].initial), "true");
    EXPECT_TRUE(program.chemistries[1].empty());
    EXPECT_EQ(program.chemistries[2].size(), 1u);
}

TEST(Modulation, DeclarationsFailAtTheOffendingToken) {
    // The compete rule runs directly on a bare statement, while the program rule takes whole
    // top-level declarations.
    const auto compete = [](Parser& parser) { parser.parseCompete(); };
    const auto program = [](Parser& parser) { parser.parseProgram(); };
    const std::vector<std::tuple<std::string, std::function<void(Parser&)>, ParseFailure>> cases = {
        {"plasticity { }", program, {"ocekavan identifikator (nazev plasticity) (u '{')", 1, 12}},
        {"plasticity p { limit w 0 and 1; }", program, {"ocekavano klicove slovo 'between' (u '0')", 1, 24}},
        {"plasticity p { limit 1 between 0 and 1; }",
         program,
         {"ocekavan identifikator (promenna limitu) (u '1')", 1, 22}},
        {"plasticity p { limit w between x and 1; }",
         program,
         {"ocekavano cislo (dolni mez) (u 'x')", 1, 32}},
        {"plasticity p { limit w between 0 or 1; }",
         program,
         {"ocekavano klicove slovo 'and' (u 'or')", 1, 34}},
        {"plasticity p { limit w between 0 and - ; }",
         program,
         {"ocekavano cislo (horni mez) (u ';')", 1, 40}},
        {"plasticity p { when x w += 1; }", program, {"ocekavano '{' (u 'w')", 1, 23}},
        {"plasticity p {\n  tau 1;\n}",
         program,
         {"neznamy prvek plasticity (when|limit|rule|tau_pre|tau_post|a_plus|a_minus|polarity) (u 'tau')", 2,
          3}},
        {"competition c { winner takes max; }",
         program,
         {"ocekavano klicove slovo 'participants' (u 'winner')", 1, 17}},
        {"competition c { participants { 1; } }",
         program,
         {"ocekavan identifikator (ucastnik) (u '1')", 1, 32}},
        {"competition c { participants { a } }", program, {"ocekavano ';' (u '}')", 1, 34}},
        {"competition c { participants { } winner takes max; }", program, {"ocekavano '(' (u ';')", 1, 50}},
        {"competition c { participants { } winner takes min x; }", program, {"ocekavano '(' (u 'x')", 1, 51}},
        {"competition c { participants { } winner takes max(x; }", program, {"ocekavano ')' (u ';')", 1, 52}},
        {"competition c { participants { } winner max(x); }",
         program,
         {"ocekavano klicove slovo 'takes' (u 'max')", 1, 41}},
        {"competition c { participants { } winner takes 3; }",
         program,
         {"ocekavan identifikator (vitezne kriterium) (u '3')", 1, 47}},
        {"competition c { participants { } on loser { } }",
         program,
         {"ocekavano klicove slovo 'winner' (u 'loser')", 1, 37}},
        {"competition c { participants { } on winner { boost by 1; } }",
         program,
         {"ocekavano klicove slovo 'by' (u '1')", 1, 55}},
        {"competition c { participants { } on winner { boost 2 by 1; } }",
         program,
         {"ocekavan identifikator (cil boost) (u '2')", 1, 52}},
        {"competition c { participants { } on winner { suppress 2 by 1; } }",
         program,
         {"ocekavan identifikator (cil suppress) (u '2')", 1, 55}},
        {"competition c { participants { } on winner { x == 1; } }",
         program,
         {"ocekavan operator prirazeni (= += -= *= /=) (u '==')", 1, 48}},
        {"competition c { participants { } every 2; }",
         program,
         {"ocekavano klicove slovo 'ticks' (u ';')", 1, 41}},
        {"competition c { participants { } every 2.5 ticks; }",
         program,
         {"ocekavano cele cislo (pocet ticku) (u '2.5')", 1, 40}},
        {"competition c { participants { } selector: best; }",
         program,
         {"selector musi byt 'emergent' nebo 'argmax' (u 'best')", 1, 44}},
        {"competition c { participants { } selector argmax; }",
         program,
         {"ocekavano ':' (u 'argmax')", 1, 43}},
        {"competition c { participants { } period 2; }",
         program,
         {"neznamy prvek competition (winner|on winner|every|selector) (u 'period')", 1, 34}},
        {"competition c { participants { }", program, {"ocekavano '}' (u '<konec>')", 1, 33}},
        {"compete 1;", compete, {"ocekavan identifikator (nazev competition) (u '1')", 1, 9}},
        {"compete c every 2;", compete, {"ocekavano klicove slovo 'ticks' (u ';')", 1, 18}},
        {"compete c every -2 ticks;", compete, {"ocekavano cele cislo (pocet ticku) (u '-')", 1, 17}},
        {"compete c", compete, {"ocekavano ';' (u '<konec>')", 1, 10}},
        {"chemistry c { }", program, {"ocekavano '{' (u 'c')", 1, 11}},
        {"chemistry { 1: level; }",
         program,
         {"ocekavan identifikator (nazev neuromodulatoru) (u '1')", 1, 13}},
        {"chemistry { d level; }", program, {"ocekavano ':' (u 'level')", 1, 15}},
        {"chemistry { d: level = x; }", program, {"ocekavan literal (cislo/bool/retezec) (u 'x')", 1, 24}},
        {"chemistry { d: level }", program, {"ocekavano ';' (u '}')", 1, 22}},
    };
    for (const auto& [source, rule, failure] : cases) {
        // Message and position are compared together, so the right message at the wrong token
        // still fails.
        EXPECT_EQ(failureOf(source, rule), failure) << source;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
