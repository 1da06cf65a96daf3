/*
 * Checks the analyzer's rules for constructs and controllers: ports, expose mappings, parameters,
 * forbidden learning, the training target's dimension, and loops between controllers in a network.
 * Helper functions wrap a small varying piece in an otherwise valid program, so an error in the
 * result comes from that piece. The expected lists are complete and ordered, and the order follows
 * the analyzer's sequence of checks more than the text. The loop tests work on instances in a
 * network, where a delay or a controller with inner state breaks the cycle.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyze_source.hpp"
#include "language/learning_rule.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::analyzeSource;
using Strings = std::vector<std::string>;

// Byte escapes keep the expected messages independent of the encoding in which this file is
// compiled.
const std::string kDash = "\xE2\x80\x94";

TEST(ConstructCheck, RowsComeInOrderPerConstruct) {
    // The faults are spread on purpose: the parameters stand before the expose block and the
    // forbidding item after the connections. Construct d is valid and must stay silent, while its
    // instance `inner` serves as an expose origin in c.
    const AnalysisResult result = analyzeSource(R"(
        neuron lif { }
        construct c {
            interface { input in; input in; output out; }
            parameter w: int = 1;
            parameter w: int = 2;
            neurons { h: lif[1]; }
            use construct d as inner;
            expose { h -> in; inner -> out; zz -> out; q -> nope; }
            connect h -> h { plasticity: my_hebbian_rule; }
            connect h -> h { plasticity: frozen; }
            learning: forbidden;
        }
        construct d { interface { input x; } neurons { g: lif[1]; } expose { g -> x; } }
    )");
    const std::string c = "construct 'c': ";
    // Ports are checked first, then expose entries in their order, then parameters, then learning.
    // One expose entry can give two errors, the missing port before the missing group, as `q ->
    // nope` shows. `inner -> out` passes because an instance counts as an inner group. Of the two
    // connections only my_hebbian_rule is reported, since it contains "hebbian" and frozen
    // contains no mark.
    EXPECT_EQ(result.errors,
              (Strings{
                  c + "duplicitni port 'in'",
                  c + "expose 'zz' -> 'out' " + kDash + " visici expose (vnitrni skupina 'zz' neexistuje)",
                  c + "expose -> 'nope' " + kDash + " port neni deklarovan v interface",
                  c + "expose 'q' -> 'nope' " + kDash + " visici expose (vnitrni skupina 'q' neexistuje)",
                  c + "duplicitni parametr 'w'",
                  c + "'learning: forbidden' porusen " + kDash +
                      " hrana s ucenou plasticitou 'my_hebbian_rule' (pevny substrat nesmi mit uceni)",
              }));
}

// The forbidden-learning check knows five marks, matched anywhere and case-sensitively. It is not the
// builder's notion of a learning connection: stdp learns in the engine, yet is no learned plasticity
// here.
TEST(ConstructCheck, LearnedPlasticityIsOneOfFiveSubstrings) {
    struct Case {
        const char* plasticity;
        bool learned;
    };
    // The builder's list: stdp passes the check here yet lowers as a learning edge.
    EXPECT_EQ(classifyLearningRule("stdp"), LearningKind::Other);
    // The builder's classification separates frozen from stdp, while the check tested below lets
    // both through; neither function can stand in for the other.
    EXPECT_EQ(classifyLearningRule("frozen"), LearningKind::None);
    // The rows place a mark alone, with a suffix, and enclosed by other letters, as in xhebbianx.
    // "Hebbian" differs only in the capital letter and is not matched.
    const std::vector<Case> cases{
        {"learnable", true}, {"hebbian", true},   {"td_temporal", true}, {"oja_rule", true},
        {"chl", true},       {"xhebbianx", true}, {"stdp", false},       {"pair_stdp", false},
        {"Hebbian", false},  {"frozen", false},   {"fixed", false},
    };
    for (const Case& c : cases) {
        // The forbidding item stands before the connection here and after it in the previous test,
        // so its position in the construct must not matter.
        const AnalysisResult result = analyzeSource(std::string(R"(
            neuron lif { }
            construct c { neurons { h: lif[1]; } learning: forbidden; connect h -> h { plasticity: )") +
                                                    c.plasticity + "; } }");
        const Strings expected = c.learned ? Strings{"construct 'c': 'learning: forbidden' porusen " + kDash +
                                                     " hrana s ucenou plasticitou '" + c.plasticity +
                                                     "' (pevny substrat nesmi mit uceni)"}
                                           : Strings{};
        EXPECT_EQ(result.errors, expected) << c.plasticity;
    }
    // Without the forbidding item, or without a plasticity, nothing is learned wrongly.
    EXPECT_EQ(
        analyzeSource("neuron lif { } construct c { neurons { h: lif[1]; } connect h -> h { plasticity: "
                      "hebbian; } }")
            .errors,
        Strings{});
    // A connection with no plasticity property has no name to search for a mark, so it has to pass
    // even where learning is forbidden.
    EXPECT_EQ(
        analyzeSource("neuron lif { } construct c { neurons { h: lif[1]; } learning: forbidden; connect h "
                      "-> h; }")
            .errors,
        Strings{});
}

// A controller k over one group g; the pieces are its interface entries, its expose entries and its
// training properties.
std::string controller(const std::string& interface, const std::string& expose, const std::string& training) {
    // Group h exists so that a case can expose a second port from a real group; cases that leave
    // it unused get no error for it. Empty pieces are allowed and give empty blocks.
    return "neuron lif { }\ncontroller k { interface { " + interface +
           " } neurons { g: lif[1]; h: lif[1]; } "
           "expose { " +
           expose + " } training { " + training + " } }";
}

struct ControllerCase {
    const char* what;
    std::string interface;
    std::string expose;
    std::string training;
    // Listed without the common prefix, which the loop adds before comparing. The order is that of
    // the analyzer's checks.
    Strings errors;  // each after "controller 'k': "
};

TEST(ControllerCheck, PortExposeAndTrainingRows) {
    // The target dimension must equal the control width. A select sets it by its own width and
    // takes precedence; next comes a polarization, which counts two even when declared with width
    // 1; otherwise each gate counts one, so u[8] is still 1. With two selects the later decides:
    // s[2] and t[3] with y[3] give only the ambiguity error and no mismatch. A select of width 1
    // with y[1] likewise gets just its width error. Without a target dimension, the comparison
    // with the control width is left out.
    const std::vector<ControllerCase> cases{
        {"one exposed gate with a target of 1", "control gate u;", "g -> u;", "target: y[1];", {}},
        {"a gate counts one whatever its width", "control gate u[8];", "g -> u;", "target: y[1];", {}},
        {"two gates drive two units",
         "control gate u; control gate v;",
         "g -> u; h -> v;",
         "target: y[1];",
         {"rozmer targetu 1 neodpovida ridicimu portu 2"}},
        {"a select port sets the width", "control select s[4] top 2;", "g -> s;", "target: y[4];", {}},
        {"top beyond the width",
         "control select s[4] top 5;",
         "g -> s;",
         "target: y[4];",
         {"select top K musi byt v rozsahu 1..sirka portu"}},
        {"top equal to the width", "control select s[4] top 4;", "g -> s;", "target: y[4];", {}},
        {"top on a gate",
         "control gate u top 2;",
         "g -> u;",
         "target: y[1];",
         {"'top K' lze pouzit pouze u select portu"}},
        {"top on an observe port is not judged",
         "observe o top 2; control gate u;",
         "g -> o; g -> u;",
         "target: y[1];",
         {}},
        {"a select of width 1",
         "control select s;",
         "g -> s;",
         "target: y[1];",
         {"select port musi mit sirku >= 2"}},
        {"two selects: the later one is the target",
         "control select s[2]; control select t[3];",
         "g -> s; h -> t;",
         "target: y[3];",
         {"vice select portu ma nejednoznacny training target"}},
        {"a select outranks a polarization",
         "control polarization p[2]; control select s[3];",
         "g -> p; h -> s;",
         "target: y[3];",
         {}},
        {"a polarization outranks gates",
         "control gate u; control polarization p[2];",
         "g -> u; h -> p;",
         "target: y[2];",
         {}},
        {"a polarization port of width 1 still counts two",
         "control polarization p;",
         "g -> p;",
         "target: y[1];",
         {"polarization port musi mit sirku presne 2", "rozmer targetu 1 neodpovida ridicimu portu 2"}},
        {"no control port",
         "observe o;",
         "g -> o;",
         "target: y[1];",
         {"chybi ridici vystup control", "rozmer targetu 1 neodpovida ridicimu portu 0"}},
        {"a target without a dimension",
         "control gate u;",
         "g -> u;",
         "target: y;",
         {"training target musi deklarovat rozmer jako target: Name[N]"}},
        {"no target",
         "control gate u;",
         "g -> u;",
         "loss: mse;",
         {"training target musi deklarovat rozmer jako target: Name[N]"}},
        {"ports without an expose, whatever their direction",
         "observe o; control gate u;",
         "",
         "target: y[1];",
         {"port 'o' nema expose mapovani", "port 'u' nema expose mapovani"}},
        {"an expose onto no port from no group",
         "control gate u;",
         "g -> u; zz -> nope;",
         "target: y[1];",
         {"expose na nedeklarovany port 'nope'", "expose z nezname skupiny 'zz'"}},
        {"a duplicate port",
         "control gate u; observe u;",
         "g -> u;",
         "target: y[1];",
         {"duplicitni port 'u'"}},
        {"unsupported training settings in row order",
         "control gate u;",
         "g -> u;",
         "reset: never; objective: reinforcement; owns: external frozen; target: y[1];",
         {"MVP podporuje pouze 'owns: internal learnable', zadano 'external frozen'",
          "MVP podporuje jen objective supervised", "MVP vyzaduje reset per_sequence"}},
    };
    // In the row with unsupported training settings the text has reset, objective, owns, while the
    // errors come as owns, objective, reset, so the settings are checked in a fixed sequence and
    // not as written.
    for (const ControllerCase& c : cases) {
        Strings expected;
        for (const std::string& error : c.errors) {
            expected.push_back("controller 'k': " + error);
        }
        // The sources contain no network, so no cycle errors can appear among these results.
        EXPECT_EQ(analyzeSource(controller(c.interface, c.expose, c.training)).errors, expected) << c.what;
    }
}

TEST(ControllerCheck, AnEmptyControllerReportsEachRowOnce) {
    // With no ports there is nothing to miss an expose, and with no target there is no dimension
    // to compare with the width 0, so just these two errors remain. The missing training block is
    // treated like one without a target.
    EXPECT_EQ(analyzeSource("controller k { }").errors,
              (Strings{"controller 'k': chybi ridici vystup control",
                       "controller 'k': training target musi deklarovat rozmer jako target: Name[N]"}));
}

TEST(ControllerCheck, OwningALearnedEdgeOfAForbiddingConstructIsReportedPerUse) {
    // Fixed and Free hold the same learned edge and differ only in the forbidding item. Fixed is
    // used twice, and Gone is not declared anywhere.
    const AnalysisResult result = analyzeSource(R"(
        neuron lif { }
        construct Fixed { neurons { h: lif[1]; } connect h -> h { plasticity: oja; } learning: forbidden; }
        construct Free { neurons { h: lif[1]; } connect h -> h { plasticity: oja; } }
        controller k {
            interface { control gate u; } neurons { g: lif[1]; } expose { g -> u; } training { target: y[1]; }
            use construct Fixed as a; use construct Free as b; use construct Fixed as c; use construct Gone as d;
        }
    )");
    const std::string owned =
        "controller 'k': vlastni ucitelnou hranu uvnitr learning: forbidden constructu 'Fixed'";
    // The unknown type comes first, then the construct's own violation, reported once for its
    // declaration, then one ownership error for each of the uses a and c. Free's learned edge is
    // permitted, so b adds nothing, and Gone gives no second error because there is no construct
    // to inspect.
    EXPECT_EQ(result.errors, (Strings{
                                 "controller 'k': 'use construct Gone as d' " + kDash + " neznamy typ 'Gone'",
                                 "construct 'Fixed': 'learning: forbidden' porusen " + kDash +
                                     " hrana s ucenou plasticitou 'oja' (pevny substrat nesmi mit uceni)",
                                 owned,
                                 owned,
                             }));
}

// Controllers C (stateless) and D (a delayed connection inside) in network n; the case adds the uses and
// connections.
std::string controllerNetwork(const std::string& body) {
    // Both controllers must be free of errors themselves, because the tests compare the whole
    // list. The delayed connection inside D is what gives it state; C has none. The text ends with
    // network n, so a caller can append further declarations.
    return R"(
        neuron lif { }
        controller C { interface { control gate u; } neurons { g: lif[1]; } expose { g -> u; }
                       training { target: y[1]; } }
        controller D { interface { control gate u; } neurons { g: lif[1]; } expose { g -> u; }
                       training { target: y[1]; } connect g -> g { delay: 2; } }
        network n { )" +
           body + " }";
}

struct CycleCase {
    const char* what;
    std::string body;
    // The closing connection of each loop, meaning the one that leads back to an instance still on
    // the search path, not the full list of instances.
    Strings cycles;  // each as "'u' -> 'v'"
};

TEST(ControllerCycles, AnUndelayedLoopIsFoundOnceAndADelayBreaksIt) {
    const std::string two = "use controller C as c1; use controller C as c2; ";
    const std::string three = two + "use controller C as c3; ";
    // The search starts from the first `use` and follows connections in order. With c1 used first
    // it goes c1, c2 and finds the way back from c2 to c1; with c2 used first the same loop is
    // reported as c1 to c2. A delay of 1 on either connection removes it from the search, a delay
    // of 0 does not. A connection from an instance to itself is not reported, and a path through a
    // module instance does not count.
    const std::vector<CycleCase> cases{
        {"a loop of two", two + "connect c1.g -> c2.g; connect c2.g -> c1.g;", {"'c2' -> 'c1'"}},
        {"the search starts at the first use",
         "use controller C as c2; use controller C as c1; "
         "connect c1.g -> c2.g; connect c2.g -> c1.g;",
         {"'c1' -> 'c2'"}},
        {"a delay on one connection", two + "connect c1.g -> c2.g { delay: 1; } connect c2.g -> c1.g;", {}},
        {"a zero delay breaks nothing",
         two + "connect c1.g -> c2.g { delay: 0; } connect c2.g -> c1.g;",
         {"'c2' -> 'c1'"}},
        {"a controller with state",
         "use controller C as c1; use controller D as c2; "
         "connect c1.g -> c2.g; connect c2.g -> c1.g;",
         {}},
        {"a connection to itself", "use controller C as c1; connect c1.g -> c1.g;", {}},
        {"a chain without a loop", three + "connect c1.g -> c2.g; connect c2.g -> c3.g;", {}},
        {"a loop of three",
         three + "connect c1.g -> c2.g; connect c2.g -> c3.g; connect c3.g -> c1.g;",
         {"'c3' -> 'c1'"}},
        // After the first back edge no new instance is entered, but c2, still on the path, goes on with
        // its remaining successors and meets c1 again.
        {"a node on the path finishes its successors",
         three + "connect c1.g -> c2.g; connect c2.g -> c3.g; connect c3.g -> c1.g; connect c2.g -> c1.g;",
         {"'c3' -> 'c1'", "'c2' -> 'c1'"}},
        {"instances that are not controllers",
         "use module M as m; use controller C as c1; "
         "connect c1.g -> m.g; connect m.g -> c1.g;",
         {}},
    };
    for (const CycleCase& c : cases) {
        Strings expected;
        for (const std::string& cycle : c.cycles) {
            expected.push_back("network 'n': cyklus mezi controllery " + cycle +
                               " bez delay/stavoveho prvku");
        }
        // Module M is declared only for the case that uses it, so that its `use` resolves and the
        // other cases keep the bare controller network.
        const std::string module =
            c.body.find("module M") == std::string::npos ? "" : "module M { neurons { g: lif[1]; } }\n";
        EXPECT_EQ(analyzeSource(module + controllerNetwork(c.body)).errors, expected) << c.what;
    }
}

TEST(ControllerCycles, EachNetworkSearchesAfreshAndALongChainIsSafe) {
    // Both networks use the same instance names. If the visited marks from network n were kept, a
    // and b would already count as done in network m and its loop would go unreported.
    const std::string loop =
        "use controller C as a; use controller C as b; connect a.g -> b.g; connect b.g -> a.g;";
    const AnalysisResult result = analyzeSource(controllerNetwork(loop) + "\nnetwork m { " + loop + " }");
    EXPECT_EQ(result.errors,
              (Strings{"network 'n': cyklus mezi controllery 'b' -> 'a' bez delay/stavoveho prvku",
                       "network 'm': cyklus mezi controllery 'b' -> 'a' bez delay/stavoveho prvku"}));

    // A chain of many instances closed into one loop: the search holds its own stack.
    constexpr int kInstances = 20000;
    std::string chain;
    for (int i = 0; i < kInstances; ++i) {
        chain += "use controller C as c" + std::to_string(i) + "; ";
    }
    for (int i = 0; i < kInstances; ++i) {
        // The modulo closes the ring: the last index, 19999, connects to (19999 + 1) % 20000 = 0.
        chain += "connect c" + std::to_string(i) + ".g -> c" + std::to_string((i + 1) % kInstances) + ".g; ";
    }
    // The search enters at c0, the first use, and walks the entire chain before it meets c0 again,
    // so the single error names the last connection and proves that the full depth was reached.
    EXPECT_EQ(analyzeSource(controllerNetwork(chain)).errors,
              (Strings{"network 'n': cyklus mezi controllery 'c" + std::to_string(kInstances - 1) +
                       "' -> 'c0' bez delay/stavoveho prvku"}));
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
