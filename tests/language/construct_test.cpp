/*
 * Feeds short construct and controller sources to the parser and compares the declarations, or the
 * exact failure, with what each source should give. On success parseSource returns a Program,
 * whose nested expressions are compared as text through exprText and whose ports are first reduced
 * to PortView values by portsOf. On failure programFailure gives the message, line and column,
 * which the table test compares as one value. No test shares state with another, so they can run
 * in any order. The expected messages are the parser's own Czech wording, so rewording one there
 * means changing it here.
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
using Testing::ParseFailure;
using Testing::parseSource;
using Testing::programFailure;

// Holds the port fields under test as one comparable, printable value, so that a whole port list
// is checked in a single EXPECT_EQ, including its length and order.
struct PortView {
    std::string name;
    PortRole direction;
    std::string controlKind;
    // 1 when the source gives no brackets, as for `control gate g`.
    std::int64_t width;
    // 0 when the source has no `top` clause.
    std::int64_t topK;

    friend bool operator==(const PortView&, const PortView&) = default;
    // GoogleTest finds this through argument-dependent lookup when a comparison fails. The role is
    // cast to its number, so the select port below prints as route/<number>/select/4/2.
    friend void PrintTo(const PortView& p, std::ostream* out) {
        *out << p.name << '/' << static_cast<int>(p.direction) << '/' << p.controlKind << '/' << p.width
             << '/' << p.topK;
    }
};

std::vector<PortView> portsOf(const std::vector<PortDecl>& ports) {
    std::vector<PortView> views;
    for (const PortDecl& port : ports) {
        // The braces fill PortView by position. Width and topK have the same type, so swapping
        // them here or in the struct would still compile.
        views.push_back({port.name, port.direction, port.controlKind, port.width, port.topK});
    }
    return views;
}

// Interface and neurons appear twice in the body to show that a later block adds to the earlier
// one and does not replace it. The source also exposes y before the block that declares it and
// uses an undeclared `i` as an index; both parse, so names are not resolved at this stage.
TEST(Construct, BodyItemsAppendInSourceOrder) {
    const Program program = parseSource(R"(
        construct Gate {
            parameter width: int = 8;
            parameter label: string;
            interface { input in; output out; }
            neurons { x: lif[width]; }
            expose { x -> in; y[i + 1] -> out; }
            neurons { y: lif[4]; z: lif[2]; }
            connect x -> y { pattern: full; }
            use neuron lif as probe;
            interface { input extra; }
            learning: forbidden;
        }
    )");
    // ASSERT ends the test on a wrong size, before the indexing that follows could read past the
    // end. The other size checks that guard an index work the same way.
    ASSERT_EQ(program.constructs.size(), 1u);
    const ConstructDecl& construct = program.constructs[0];
    EXPECT_EQ(construct.name, "Gate");
    ASSERT_EQ(construct.parameters.size(), 2u);
    EXPECT_EQ(construct.parameters[0].name, "width");
    EXPECT_EQ(construct.parameters[0].type, "int");
    EXPECT_EQ(exprText(construct.parameters[0].defaultValue), "8");
    EXPECT_EQ(construct.parameters[1].type, "string");
    // A parameter without `= literal` is left with a null default, which is distinct from a
    // default that was written out.
    EXPECT_EQ(construct.parameters[1].defaultValue, nullptr);
    // `extra` comes last because its interface block is the later one. Construct ports take no
    // brackets, as the failure table shows for `input x[4]`, so the width here stays 1.
    EXPECT_EQ(portsOf(construct.ports), (std::vector<PortView>{{"in", PortRole::Input, "", 1, 0},
                                                               {"out", PortRole::Output, "", 1, 0},
                                                               {"extra", PortRole::Input, "", 1, 0}}));
    ASSERT_EQ(construct.exposes.size(), 2u);
    EXPECT_EQ(construct.exposes[0].group, "x");
    EXPECT_EQ(construct.exposes[0].port, "in");
    EXPECT_EQ(construct.exposes[0].index, nullptr);
    EXPECT_EQ(construct.exposes[1].group, "y");
    // exprText writes operators in prefix form, so `i + 1` becomes "(+ i 1)". The entry before it
    // has no brackets and therefore a null index.
    EXPECT_EQ(exprText(construct.exposes[1].index), "(+ i 1)");
    ASSERT_EQ(construct.groups.size(), 3u);
    // `lif[width]` names a parameter as its count, and the name is kept for later instead of being
    // replaced by the default of 8.
    EXPECT_EQ(construct.groups[0].countParameter, "width");
    EXPECT_EQ(construct.groups[1].name, "y");
    EXPECT_EQ(construct.groups[2].name, "z");
    EXPECT_EQ(construct.connects.size(), 1u);
    ASSERT_EQ(construct.uses.size(), 1u);
    EXPECT_EQ(construct.uses[0].name, "probe");
    EXPECT_TRUE(construct.learningForbidden);
    // An empty body is valid and leaves learning allowed, so the flag above really comes from the
    // `learning: forbidden` item.
    EXPECT_FALSE(parseSource("construct c { }").constructs.at(0).learningForbidden);
}

// Pins the values a controller has when no training block sets them. An empty target with
// dimension 0 stands for no target at all.
TEST(Controller, WithoutTrainingKeepsTheDefaults) {
    const Program program = parseSource("controller Router { interface { observe ctx; } }");
    const ControllerDecl& controller = program.controllers.at(0);
    EXPECT_EQ(controller.name, "Router");
    EXPECT_EQ(controller.objective, "supervised");
    EXPECT_EQ(controller.target, "");
    EXPECT_EQ(controller.targetDim, 0);
    EXPECT_EQ(controller.loss, "softmax_cross_entropy");
    EXPECT_EQ(controller.owns, "internal learnable");
    EXPECT_EQ(controller.reset, "per_sequence");
}

TEST(Controller, PortsAndTraining) {
    const Program program = parseSource(R"(
        controller Router {
            parameter branches: int = 4;
            interface {
                observe context[16];
                control gate g;
                control select route[4] top 2;
                control polarization pol top 1;
                observe plain;
            }
            expose { hidden -> context; }
            neurons { hidden: lif[32]; }
            connect context -> hidden;
            use construct Gate as gate1;
            training {
                objective: reinforce;
                target: labels[10];
                loss: mse;
                owns: external frozen;
                reset: never;
                target: answer;
            }
        }
    )");
    const ControllerDecl& controller = program.controllers.at(0);
    // The bracketed number becomes the width and the number after `top` becomes topK: `select
    // route[4] top 2` gives 4 and 2, while `polarization pol top 1` keeps width 1 and gets topK 1.
    // Observe ports have an empty control kind.
    EXPECT_EQ(portsOf(controller.ports), (std::vector<PortView>{
                                             {"context", PortRole::Observe, "", 16, 0},
                                             {"g", PortRole::Control, "gate", 1, 0},
                                             {"route", PortRole::Control, "select", 4, 2},
                                             {"pol", PortRole::Control, "polarization", 1, 1},
                                             {"plain", PortRole::Observe, "", 1, 0},
                                         }));
    EXPECT_EQ(controller.parameters.size(), 1u);
    EXPECT_EQ(controller.exposes.size(), 1u);
    EXPECT_EQ(controller.groups.size(), 1u);
    EXPECT_EQ(controller.connects.size(), 1u);
    EXPECT_EQ(controller.uses.size(), 1u);
    EXPECT_EQ(controller.objective, "reinforce");
    // A later target without brackets replaces the dimension too.
    EXPECT_EQ(controller.target, "answer");
    EXPECT_EQ(controller.targetDim, 0);
    EXPECT_EQ(controller.loss, "mse");
    // Ownership may be two words, joined here by one space. Loss takes a single word, so `mse
    // mean` is refused in the failure table.
    EXPECT_EQ(controller.owns, "external frozen");
    EXPECT_EQ(controller.reset, "never");

    // Complements the program above: with no later target to override it, `labels[10]` keeps its
    // dimension. It also shows that one ownership word is enough.
    const Program other = parseSource("controller c { training { target: labels[10]; owns: internal; } }");
    const ControllerDecl& single = other.controllers.at(0);
    EXPECT_EQ(single.target, "labels");
    EXPECT_EQ(single.targetDim, 10);
    EXPECT_EQ(single.owns, "internal");
}

TEST(Construct, FailsAtTheOffendingToken) {
    // Each source is a single line, so the expected line is 1 and the column counts from 1 to the
    // start of the token quoted in the message: in `construct { }` the brace is character 11. At
    // the end of input the column is one past the text, so the last source, 41 characters long,
    // reports 42. Adding a space to a source shifts the columns of the tokens after it.
    const std::vector<std::pair<std::string, ParseFailure>> cases = {
        {"construct { }", {"ocekavan identifikator (nazev constructu) (u '{')", 1, 11}},
        {"construct c { interface { observe x; } }",
         {"ocekavano 'input' nebo 'output' v interface (u 'observe')", 1, 27}},
        {"construct c { interface { input x[4]; } }", {"ocekavano ';' (u '[')", 1, 34}},
        {"construct c { interface { input; } }", {"ocekavan identifikator (nazev portu) (u ';')", 1, 32}},
        {"construct c { interface { input x; }; }",
         {"neznamy prvek tela constructu (parameter|interface|expose|neurons|connect|use|learning) (u ';')",
          1, 37}},
        {"construct c { learning: allowed; }", {"ocekavano klicove slovo 'forbidden' (u 'allowed')", 1, 25}},
        {"construct c { learning forbidden; }", {"ocekavano ':' (u 'forbidden')", 1, 24}},
        {"construct c { training { } }",
         {"neznamy prvek tela constructu (parameter|interface|expose|neurons|connect|use|learning) (u "
          "'training')",
          1, 15}},
        {"construct c { parameter w int; }", {"ocekavano ':' (u 'int')", 1, 27}},
        {"construct c { parameter : int; }", {"ocekavan identifikator (nazev parametru) (u ':')", 1, 25}},
        {"construct c { parameter w: 4; }", {"ocekavan identifikator (typ) (u '4')", 1, 28}},
        {"construct c { parameter w: int = n; }", {"ocekavan literal (cislo/bool/retezec) (u 'n')", 1, 34}},
        {"construct c { parameter w: int = -1; }", {"ocekavan literal (cislo/bool/retezec) (u '-')", 1, 34}},
        {"construct c { parameter w: int = 1 }", {"ocekavano ';' (u '}')", 1, 36}},
        {"construct c { expose { x in; } }", {"ocekavano '->' (u 'in')", 1, 26}},
        {"construct c { expose { x[1 -> in; } }", {"ocekavano ']' (u '->')", 1, 28}},
        {"construct c { expose { x -> 1; } }", {"ocekavan identifikator (port) (u '1')", 1, 29}},
        {"construct c { expose { 1 -> p; } }", {"ocekavan identifikator (vnitrni skupina) (u '1')", 1, 24}},
        {"construct c { expose { x -> p } }", {"ocekavano ';' (u '}')", 1, 31}},
        {"controller { }", {"ocekavan identifikator (nazev controlleru) (u '{')", 1, 12}},
        {"controller c { learning: forbidden; }", {"neznamy prvek tela controlleru (u 'learning')", 1, 16}},
        {"controller c { interface { input x; } }",
         {"ocekavano observe nebo control v interface controlleru (u 'input')", 1, 28}},
        {"controller c { interface { control mux m; } }",
         {"podporovane control porty: gate/select/polarization (u 'm')", 1, 40}},
        {"controller c { interface { control 3 m; } }",
         {"ocekavan identifikator (typ control portu (gate|select|polarization)) (u '3')", 1, 36}},
        {"controller c { interface { observe x[2.5]; } }",
         {"ocekavano cele cislo (sirka portu) (u '2.5')", 1, 38}},
        {"controller c { interface { observe x[2; } }", {"ocekavano ']' (u ';')", 1, 39}},
        {"controller c { interface { control select s top; } }",
         {"ocekavano cele cislo (pocet aktivnich select vetvi) (u ';')", 1, 48}},
        {"controller c { interface { observe x top 2 [4]; } }", {"ocekavano ';' (u '[')", 1, 44}},
        {"controller c { training { target labels; } }", {"ocekavano ':' (u 'labels')", 1, 34}},
        {"controller c { training { 1: x; } }",
         {"ocekavan identifikator (training property) (u '1')", 1, 27}},
        {"controller c { training { loss: \"mse\"; } }",
         {"ocekavan identifikator (training value) (u 'mse')", 1, 33}},
        {"controller c { training { loss: mse[3]; } }", {"ocekavano ';' (u '[')", 1, 36}},
        {"controller c { training { loss: mse mean; } }", {"ocekavano ';' (u 'mean')", 1, 37}},
        {"controller c { training { target: y[]; } }",
         {"ocekavano cele cislo (rozmer training targetu) (u ']')", 1, 37}},
        {"controller c { training { target: y[3 } }", {"ocekavano ']' (u '}')", 1, 39}},
        // An unknown property is refused only after its ';', at the token that follows.
        {"controller c { training { schedule: cosine; } }",
         {"neznama training property controlleru 'schedule' (u '}')", 1, 45}},
        {"controller c { training { schedule: cosine; reset: never; } }",
         {"neznama training property controlleru 'schedule' (u 'reset')", 1, 45}},
        {"controller c { training { schedule: cosine } }", {"ocekavano ';' (u '}')", 1, 44}},
        {"controller c { training { reset: never; }", {"ocekavano '}' (u '<konec>')", 1, 42}},
    };
    for (const auto& [source, failure] : cases) {
        // EXPECT lets the remaining cases run after a mismatch, and the streamed source tells
        // which row failed.
        EXPECT_EQ(programFailure(source), failure) << source;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
