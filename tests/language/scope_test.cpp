/*
 * Parses scope declarations, use items and output items, and checks both the collected lists and
 * the exact place of a failure. A table of snippets is run through each kind of scope, where
 * listSizes turns the parsed scope into a map that can be compared whole. Further tests look at
 * names, source order and the shorthand forms that become ordinary connections. The last test
 * pairs broken sources with the message, line and column they must report. Nothing is lowered
 * here, so references to undeclared names are accepted.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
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
using Testing::parseSource;
using Testing::programFailure;

using Path = std::vector<std::string>;
using ListSizes = std::map<std::string, std::size_t>;

// How many entries each list of a scope holds, by the list's name; lists a scope lacks are absent.
template <typename Scope>
ListSizes listSizes(const Scope& scope) {
    // An empty list is left out of the map. Comparing the map with a single expected entry thus
    // also proves that the item filled no other list.
    ListSizes sizes;
    const auto note = [&](const char* name, std::size_t size) {
        if (size > 0) {
            sizes[name] = size;
        }
    };
    // The condition depends on the template parameter, so the branch is discarded for a scope type
    // without that member and the access in it is never compiled. A list added to a scope needs
    // its own pair of lines here, or the comparisons will not notice it.
    if constexpr (requires { scope.uses; })
        note("uses", scope.uses.size());
    if constexpr (requires { scope.connects; })
        note("connects", scope.connects.size());
    if constexpr (requires { scope.competes; })
        note("competes", scope.competes.size());
    if constexpr (requires { scope.growths; })
        note("growths", scope.growths.size());
    if constexpr (requires { scope.outputs; })
        note("outputs", scope.outputs.size());
    if constexpr (requires { scope.polarizationControls; })
        note("polarizationControls", scope.polarizationControls.size());
    if constexpr (requires { scope.groups; })
        note("groups", scope.groups.size());
    if constexpr (requires { scope.ignitions; })
        note("ignitions", scope.ignitions.size());
    if constexpr (requires { scope.memories; })
        note("memories", scope.memories.size());
    if constexpr (requires { scope.learnings; })
        note("learnings", scope.learnings.size());
    if constexpr (requires { scope.focuses; })
        note("focuses", scope.focuses.size());
    // This member is a single optional block and not a list, so it counts as 1 when present.
    if constexpr (requires { scope.polarize; })
        note("polarize", scope.polarize ? 1 : 0);
    if constexpr (requires { scope.handlers; })
        note("handlers", scope.handlers.size());
    if constexpr (requires { scope.clamps; })
        note("clamps", scope.clamps.size());
    if constexpr (requires { scope.decays; })
        note("decays", scope.decays.size());
    if constexpr (requires { scope.publishes; })
        note("publishes", scope.publishes.size());
    if constexpr (requires { scope.subscribes; })
        note("subscribes", scope.subscribes.size());
    return sizes;
}

// One kind of scope: the keyword that opens it, the letter that stands for it in
// ScopeItem::acceptedBy, and the message for an item its body does not take.
struct ScopeKind {
    std::string keyword;
    char letter;
    // Only the start of the message; the test appends the offending token as " (u '...')".
    std::string unknownItem;
};

// The letters must differ from one another, because acceptedBy is searched for a single character.
const std::vector<ScopeKind> kScopeKinds = {
    {"brain", 'B', "neznamy prvek tela mozku"},         {"network", 'N', "neznamy prvek tela site"},
    {"module", 'M', "neznamy prvek tela modulu"},       {"circuit", 'C', "neznamy prvek tela circuitu"},
    {"population", 'P', "neznamy prvek tela populace"},
};

// Expects a program with exactly one scope and returns the sizes of the first one found. If no
// scope was parsed at all, at(0) throws and the test fails rather than comparing an empty map.
ListSizes sizesOfOnlyScope(const Program& program) {
    if (!program.brains.empty())
        return listSizes(program.brains.front());
    if (!program.networks.empty())
        return listSizes(program.networks.front());
    if (!program.modules.empty())
        return listSizes(program.modules.front());
    if (!program.circuits.empty())
        return listSizes(program.circuits.front());
    return listSizes(program.populations.at(0));
}

// One body item, with the scopes that take it and the effect it must have. The list and entry
// count are used where the item is accepted, and the first word where it is refused.
struct ScopeItem {
    std::string snippet;
    std::string acceptedBy;  // letters of the scope kinds
    std::string list;
    // Entries the snippet adds to the list. It is 2 where one item declares two things, as with
    // the groups e and i in a neurons block.
    std::size_t entries;
    // The word named in the refusal. It must be the first token of the snippet, since that is
    // where an unknown item is reported.
    std::string firstWord;
};

// Tries 19 snippets in 5 kinds of scope, so the table settles acceptance and refusal for each of
// the 95 pairs. The "bind" and plain "control" items are expected in "connects", because they have
// no list of their own, whereas "control polarization" goes to a separate one.
TEST(Scope, EachKindAcceptsItsItemsAndRefusesTheRest) {
    const std::vector<ScopeItem> items = {
        {"use module m(x = 1) as i;", "BNMC", "uses", 1, "use"},
        {"connect a -> b { pattern: full; }", "BNMCP", "connects", 1, "connect"},
        {"bind a.out -> b.in;", "N", "connects", 1, "bind"},
        {"control a.gain with b.out;", "N", "connects", 1, "control"},
        {"control polarization of a with b by 0.5;", "N", "polarizationControls", 1, "control"},
        {"compete arena every 4 ticks;", "BN", "competes", 1, "compete"},
        {"growth { prune when w < 0.01; }", "BNMCP", "growths", 1, "growth"},
        {"output text from m.words as reply;", "N", "outputs", 1, "output"},
        {"neurons { e: lif[80]; i: lif[20]; }", "MP", "groups", 2, "neurons"},
        {"ignition { threshold = 0.5; }", "MC", "ignitions", 1, "ignition"},
        {"memory { capacity: 16; }", "M", "memories", 1, "memory"},
        {"learning { rule: stdp; }", "MCP", "learnings", 1, "learning"},
        {"focus { mode: sync; }", "MC", "focuses", 1, "focus"},
        {"polarize { dim: 8; }", "M", "polarize", 1, "polarize"},
        {"on reward { gain += 1; }", "M", "handlers", 1, "on"},
        {"clamp e.v to cue when go;", "MCP", "clamps", 1, "clamp"},
        {"decay e.v by 0.1;", "M", "decays", 1, "decay"},
        {"publish spikes: event;", "BMCP", "publishes", 1, "publish"},
        {"subscribe { cue; reward; }", "BMCP", "subscribes", 2, "subscribe"},
    };
    for (const ScopeItem& item : items) {
        for (const ScopeKind& kind : kScopeKinds) {
            const std::string source = kind.keyword + " s {\n  " + item.snippet + "\n}";
            SCOPED_TRACE(source);
            // A letter missing from acceptedBy means the scope must refuse the item. For example,
            // "BN" lets "compete" into a brain and a network, and the other three kinds must fail
            // on it.
            if (item.acceptedBy.find(kind.letter) == std::string::npos) {
                EXPECT_EQ(programFailure(source),
                          (ParseFailure{kind.unknownItem + " (u '" + item.firstWord + "')", 2, 3}));
                continue;
            }
            // The whole map is compared, so an item stored in the right list and also in a second
            // one fails.
            EXPECT_EQ(sizesOfOnlyScope(parseSource(source)), (ListSizes{{item.list, item.entries}}));
        }
    }
}

// Repeated blocks do not all behave alike. Groups from the two neurons blocks and channels from
// the two subscribe blocks are appended in source order, while polarize holds a single block. The
// connection to b stands before b is declared, which the parser accepts.
TEST(Scope, BodiesKeepNamesAndSourceOrder) {
    const Program program = parseSource(R"(
        brain b { }
        module m {
            neurons { a: lif[4]; }
            connect a -> b;
            neurons { b: lif[param_n]; c: lif[2]; }
            subscribe { x; }
            subscribe { y; z; }
            polarize { alpha: 1; }
            polarize { eta: 2; }
        }
    )");
    ASSERT_EQ(program.brains.size(), 1u);
    EXPECT_EQ(program.brains[0].name, "b");
    // An empty body is valid and leaves each list empty.
    EXPECT_TRUE(listSizes(program.brains[0]).empty());
    const ModuleDecl& module = program.modules.at(0);
    EXPECT_EQ(module.name, "m");
    ASSERT_EQ(module.groups.size(), 3u);
    EXPECT_EQ(module.groups[0].name, "a");
    // A size given by a name is kept as that name; no value is looked up while parsing.
    EXPECT_EQ(module.groups[1].countParameter, "param_n");
    EXPECT_EQ(module.groups[2].name, "c");
    EXPECT_EQ(module.subscribes, (std::vector<std::string>{"x", "y", "z"}));
    // The second polarize replaces the first whole.
    ASSERT_TRUE(module.polarize.has_value());
    EXPECT_EQ(module.polarize->alpha, nullptr);
    EXPECT_EQ(exprText(module.polarize->eta), "2");
}

// "bind" and "control" are shorthand for connections, differing in their pattern: one_to_one for
// "bind" and full for "control". Dotted names are split into path parts, so sensor.out becomes
// {"sensor", "out"}.
TEST(Scope, NetworkControlItemsAndBinds) {
    const Program program = parseSource(R"(
        network n {
            bind sensor.out -> cortex.in;
            control a.b with c;
            control polarization of cortex.layer with ctl.pol by gain * 2;
        }
    )");
    const NetworkDecl& network = program.networks.at(0);
    // Two and not three, because the polarization item is stored apart from the connections.
    ASSERT_EQ(network.connects.size(), 2u);
    const ConnectDecl& bind = network.connects[0];
    EXPECT_EQ(bind.from, (Path{"sensor", "out"}));
    EXPECT_EQ(bind.to, (Path{"cortex", "in"}));
    EXPECT_EQ(bind.pattern, "one_to_one");
    // The controlled end is the target, the controlling end the source.
    const ConnectDecl& control = network.connects[1];
    EXPECT_EQ(control.from, (Path{"c"}));
    EXPECT_EQ(control.to, (Path{"a", "b"}));
    EXPECT_EQ(control.pattern, "full");
    // Both shorthand forms have no body, so weight, delay and the other optional parts must stay
    // unset instead of receiving a default here.
    for (const ConnectDecl& connect : network.connects) {
        EXPECT_EQ(connect.weight, nullptr);
        EXPECT_FALSE(connect.delay || connect.plasticity || connect.synapse || connect.adapter);
        EXPECT_TRUE(connect.gate.empty());
    }
    ASSERT_EQ(network.polarizationControls.size(), 1u);
    const PolarizationControlDecl& polarization = network.polarizationControls[0];
    EXPECT_EQ(polarization.target, (Path{"cortex", "layer"}));
    EXPECT_EQ(polarization.source, (Path{"ctl", "pol"}));
    // exprText prints the operator first, so "gain * 2" reads (* gain 2). The amount stays an
    // expression and is not evaluated by the parser.
    EXPECT_EQ(exprText(polarization.amount), "(* gain 2)");
}

// The level words are tried in the order neuron, population, circuit, construct, controller, module,
// network; their codes run neuron, population, circuit, module, network, construct, controller.
TEST(Use, LevelsGiveTheirCodes) {
    // Each level word is paired with its enumerator, and the loop below tries it with three
    // argument forms.
    const std::vector<std::pair<std::string, UseLevel>> levels = {
        {"neuron", UseLevel::Neuron},         {"population", UseLevel::Population},
        {"circuit", UseLevel::Circuit},       {"construct", UseLevel::Construct},
        {"controller", UseLevel::Controller}, {"module", UseLevel::Module},
        {"network", UseLevel::Network},
    };
    // These three codes are pinned as numbers because the enumerator order differs from the order
    // of the words in the source syntax. Module is 3, ahead of Construct at 5 and Controller at 6,
    // so inserting an enumerator in between breaks the test.
    EXPECT_EQ(static_cast<int>(UseLevel::Module), 3);
    EXPECT_EQ(static_cast<int>(UseLevel::Construct), 5);
    EXPECT_EQ(static_cast<int>(UseLevel::Controller), 6);
    for (const auto& [word, level] : levels) {
        // No parentheses, empty parentheses and one binding. The first two must mean the same: no
        // arguments.
        for (const std::string arguments : {"", "()", "(k = 2)"}) {
            const std::string source = "use " + word + " T" + arguments + " as t;";
            SCOPED_TRACE(source);
            Parser parser = parserFor(source);
            const UseDecl use = parser.parseUse();
            // The closing ';' belongs to the use item, so nothing may be left over after parsing
            // it.
            EXPECT_TRUE(parser.check(TokenKind::End));
            EXPECT_EQ(use.level, level);
            EXPECT_EQ(use.type, "T");
            EXPECT_EQ(use.name, "t");
            // "" and "()" are at most two characters long and hold no binding. Only "(k = 2)" is
            // longer, and it holds one.
            EXPECT_EQ(use.arguments.size(), arguments.size() > 2 ? 1u : 0u);
        }
    }
}

// Bindings stay in the order written and keep their values as unevaluated expressions. The name n
// is therefore not required to exist, and a string is as acceptable a value as a number.
TEST(Use, BindingsKeepOrderAndExpressions) {
    const UseDecl use = parserFor("use construct Gate(width = n * 2, label = \"g\") as g1;").parseUse();
    EXPECT_EQ(use.level, UseLevel::Construct);
    EXPECT_EQ(use.type, "Gate");
    EXPECT_EQ(use.name, "g1");
    ASSERT_EQ(use.arguments.size(), 2u);
    EXPECT_EQ(use.arguments[0].name, "width");
    EXPECT_EQ(exprText(use.arguments[0].value), "(* n 2)");
    EXPECT_EQ(use.arguments[1].name, "label");
    // exprText prints a string literal with its quotes, which tells it apart from a plain name.
    EXPECT_EQ(exprText(use.arguments[1].value), "\"g\"");
}

// Repeating "vocab" adds to the list, so the result is yes, no, maybe. Repeating "vocab_file" or
// "loss" overwrites, so the last value stays.
TEST(Output, KeysAppendOrReplace) {
    const OutputDecl output = parserFor(R"(output text from lm.words as reply {
        vocab: "yes", "no";
        vocab_file: "first.txt";
        vocab: "maybe";
        loss: mse;
        vocab_file: "words.txt";
        loss: softmax_cross_entropy;
    })")
                                  .parseOutput();
    EXPECT_EQ(output.type, "text");
    EXPECT_EQ(output.from, (Path{"lm", "words"}));
    EXPECT_EQ(output.name, "reply");
    EXPECT_EQ(output.vocab, (std::vector<std::string>{"yes", "no", "maybe"}));
    EXPECT_EQ(output.vocabFile, "words.txt");
    EXPECT_EQ(output.loss, "softmax_cross_entropy");

    // The block is optional. Without it a ';' ends the item and the three settings stay empty,
    // whereas the form with a block above ends at its '}'.
    const OutputDecl plain = parserFor("output signal from m.out as y;").parseOutput();
    EXPECT_EQ(plain.type, "signal");
    EXPECT_TRUE(plain.vocab.empty() && plain.vocabFile.empty() && plain.loss.empty());
}

// Each failure must name the first token that cannot continue the text, not the start of the item
// it belongs to. Lines and columns count from 1: in "brain b { };" the ';' is the twelfth
// character, hence {1, 12}.
TEST(Scope, FailsAtTheOffendingToken) {
    const std::vector<std::pair<std::string, ParseFailure>> cases = {
        // No ';' follows a scope: at the top level it is an unknown declaration.
        {"brain b { };", {"neocekavana deklarace na nejvyssi urovni (u ';')", 1, 12}},
        {"module m {\n  neurons { a: lif[2]; }\n", {"ocekavano '}' (u '<konec>')", 3, 1}},
        {"network { }", {"ocekavan identifikator (nazev site) (u '{')", 1, 9}},
        {"population 7 { }", {"ocekavan identifikator (nazev populace) (u '7')", 1, 12}},
        {"circuit c ;", {"ocekavano '{' (u ';')", 1, 11}},
        {"module m { ; }", {"neznamy prvek tela modulu (u ';')", 1, 12}},
        {"module m { 3 }", {"neznamy prvek tela modulu (u '3')", 1, 12}},
        {"module m { use layer T as t; }",
         {"ocekavana uroven use (neuron|population|circuit|construct|controller|module|network) (u 'layer')",
          1, 16}},
        {"module m { use module ; }", {"ocekavan identifikator (typ instance) (u ';')", 1, 23}},
        {"module m { use module T(x 1) as t; }", {"ocekavano '=' (u '1')", 1, 27}},
        {"module m { use module T(x = 1,) as t; }",
         {"ocekavan identifikator (jmeno parametru) (u ')')", 1, 31}},
        {"module m { use module T(x = 1 y = 2) as t; }", {"ocekavano ')' (u 'y')", 1, 31}},
        {"module m { use module T t; }", {"ocekavano klicove slovo 'as' (u 't')", 1, 25}},
        {"module m { use module T as; }", {"ocekavan identifikator (nazev instance) (u ';')", 1, 27}},
        {"module m { use module T as t }", {"ocekavano ';' (u '}')", 1, 30}},
        {"network n { bind a b; }", {"ocekavano '->' (u 'b')", 1, 20}},
        {"network n { bind a -> b }", {"ocekavano ';' (u '}')", 1, 25}},
        {"network n { control a b; }", {"ocekavano klicove slovo 'with' (u 'b')", 1, 23}},
        {"network n { control polarization a with b by 1; }",
         {"ocekavano klicove slovo 'of' (u 'a')", 1, 34}},
        {"network n { control polarization of a with b 1; }",
         {"ocekavano klicove slovo 'by' (u '1')", 1, 46}},
        {"module m { publish x event; }", {"ocekavano ':' (u 'event')", 1, 22}},
        {"module m { publish x: stream; }", {"ocekavan typ toku (signal|event|state) (u 'stream')", 1, 23}},
        {"module m { publish : event; }", {"ocekavan identifikator (kanal) (u ':')", 1, 20}},
        {"module m { subscribe { a } }", {"ocekavano ';' (u '}')", 1, 26}},
        {"module m { subscribe { 1; } }", {"ocekavan identifikator (odebirany kanal) (u '1')", 1, 24}},
        {"network n { output 1 from a as y; }",
         {"ocekavan identifikator (typ vystupu (signal|text|...)) (u '1')", 1, 20}},
        {"network n { output text a as y; }", {"ocekavano klicove slovo 'from' (u 'a')", 1, 25}},
        {"network n { output text from a y; }", {"ocekavano klicove slovo 'as' (u 'y')", 1, 32}},
        {"network n { output text from a as; }", {"ocekavan identifikator (jmeno vystupu) (u ';')", 1, 34}},
        {"network n { output text from a as y }", {"ocekavano ';' (u '}')", 1, 37}},
        {"network n { output text from a as y { vocab: a; } }",
         {"ocekavan retezcovy literal ve 'vocab' (u 'a')", 1, 46}},
        {"network n { output text from a as y { vocab: \"a\", ; } }",
         {"ocekavan retezcovy literal ve 'vocab' (u ';')", 1, 51}},
        {"network n { output text from a as y { vocab_file: words; } }",
         {"ocekavana cesta (retezec) ve 'vocab_file' (u 'words')", 1, 51}},
        {"network n { output text from a as y { loss: \"mse\"; } }",
         {"ocekavan identifikator (loss funkce) (u 'mse')", 1, 45}},
        {"network n { output text from a as y { vocab \"a\"; } }", {"ocekavano ':' (u 'a')", 1, 45}},
        {"network n { output text from a as y { size: 3; } }",
         {"neznamy klic v output bloku (ocekavano 'vocab', 'vocab_file' nebo 'loss') (u 'size')", 1, 39}},
        {"network n { output text from a as y { loss: mse } }", {"ocekavano ';' (u '}')", 1, 49}},
        {"network n { compete c every ticks; }", {"ocekavano cele cislo (pocet ticku) (u 'ticks')", 1, 29}},
    };
    // The sources are independent and a mismatch does not stop the loop. The source text is
    // printed with it to show which case failed.
    for (const auto& [source, failure] : cases) {
        EXPECT_EQ(programFailure(source), failure) << source;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
