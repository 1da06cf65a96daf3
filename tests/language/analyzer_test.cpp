/*
 * Pins the exact findings of the semantic analyzer, their order and its count of resolved
 * endpoints, then the walkers that collect names from expressions. Most tests parse a short
 * source, analyze it once and compare the complete error list, so an extra or moved finding fails
 * as well as a missing one. An analyzer object keeps its names and findings between runs, which is
 * why a separate one is built wherever independent results are needed. The walkers append to
 * containers owned by the caller, and the last test runs the analyzer over the whole corpus.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyze_source.hpp"
#include "corpus.hpp"
#include "language/analysis_walkers.hpp"
#include "language/semantic_analyzer.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::analyzeSource;
using Testing::parseSource;
using Strings = std::vector<std::string>;

// The smallest neuron type that groups can refer to. It ends in a newline and so takes up the
// first source line, which matters where a finding quotes a line number.
constexpr const char* kLif = "neuron lif { fire when v > 1; }\n";

TEST(Analyzer, AnEmptyProgramHasNoFindings) {
    const AnalysisResult result = analyzeSource("");
    EXPECT_TRUE(result.errors.empty());
    EXPECT_TRUE(result.warnings.empty());
    // The field counts endpoints that were found, so a program without connections leaves it at
    // zero.
    EXPECT_EQ(result.resolvedEndpoints, 0);
}

// Names are kept apart by kind: the four declarations called x are of different kinds and raise
// nothing.
TEST(Analyzer, EachKindReportsItsDuplicatesInDeclarationKindOrder) {
    // Written in an order unlike the order of the kinds, so the findings show the kinds' order.
    const AnalysisResult result = analyzeSource(R"(
        brain b { } brain b { }
        network n { } network n { }
        module m { } module m { }
        controller k { } controller k { }
        construct c { } construct c { }
        circuit r { } circuit r { }
        population p { } population p { }
        neuron lif { } neuron lif { }
        module x { } network x { } brain x { } population x { }
    )");
    // The duplicates of all eight kinds come before the first finding about a declaration's
    // content, so names are registered in full before bodies are checked.
    EXPECT_EQ(result.errors,
              (Strings{
                  "duplicitni neuron 'lif'",
                  "duplicitni population 'p'",
                  "duplicitni circuit 'r'",
                  "duplicitni construct 'c'",
                  "duplicitni controller 'k'",
                  "duplicitni module 'm'",
                  "duplicitni network 'n'",
                  "duplicitni brain 'b'",
                  // Both controllers k are checked, each for itself.
                  "controller 'k': chybi ridici vystup control",
                  "controller 'k': training target musi deklarovat rozmer jako target: Name[N]",
                  "controller 'k': chybi ridici vystup control",
                  "controller 'k': training target musi deklarovat rozmer jako target: Name[N]",
              }));
}

// After a duplicate, the name m still stands for the first declaration, whose group is a. The
// second module's own group b is therefore unknown, even to the connection written beside it.
TEST(Analyzer, ADuplicateScopeIsCheckedAgainstTheFirstDeclaration) {
    const AnalysisResult result = analyzeSource(std::string(kLif) + R"(
        module m { neurons { a: lif[1]; } }
        module m { neurons { b: lif[1]; } connect b -> a; }
    )");
    EXPECT_EQ(result.errors, (Strings{
                                 "duplicitni module 'm'",
                                 "module 'm' connect(src): endpoint 'b' \u2014 neznamy segment 'b'",
                             }));
    // Of the two ends of b -> a, the destination is found in the first module and the source is
    // not.
    EXPECT_EQ(result.resolvedEndpoints, 1);
}

// The order is capabilities, duplicates, group neuron types, connections of modules, networks and
// brains, and last the arguments of a network's use. One declaration may raise several findings in
// its step: network n gives five, with 2 lying outside the range 0..1.
TEST(Analyzer, FindingsComeInStepOrderWhateverTheSourceOrder) {
    // Each line raises the finding of one step; the source lists them backwards.
    const AnalysisResult result = analyzeSource(std::string(kLif) + R"(
        construct c { parameter w: int; }
        network late { use construct c as k; }
        brain b { connect nowhere -> nowhere; }
        network n { control polarization of a with b by 2; }
        module m { connect g -> g; }
        module t { neurons { g: nolif[1]; } }
        module d { } module d { }
        requires capability spiking;
    )");
    EXPECT_EQ(result.errors,
              (Strings{
                  "radek 10: konstrukt 'requires' pozaduje neznamou capability 'spiking'",
                  "duplicitni module 'd'",
                  "module 't': skupina 'g' ma neznamy typ neuronu 'nolif'",
                  "module 'm' connect(src): endpoint 'g' \u2014 neznamy segment 'g'",
                  "module 'm' connect(dst): endpoint 'g' \u2014 neznamy segment 'g'",
                  "network 'n' polarization control(target): endpoint 'a' \u2014 neznamy segment 'a'",
                  "network 'n' polarization control(source): endpoint 'b' \u2014 neznamy segment 'b'",
                  "network 'n' polarization control: 'by' musi byt konstantni cislo v rozsahu 0..1",
                  "network 'n' polarization control: source musi byt control polarization port sirky 2",
                  "network 'n' polarization control: target musi lezet v modulu s blokem polarize",
                  "brain 'b' connect(src): endpoint 'nowhere' \u2014 neznamy segment 'nowhere'",
                  "brain 'b' connect(dst): endpoint 'nowhere' \u2014 neznamy segment 'nowhere'",
                  "network 'late': 'use construct c as k' \u2014 parametr 'w' nema default a neni predan",
              }));
}

TEST(Analyzer, ASecondRunAppendsEverythingAgainAndSeesEveryNameAsADuplicate) {
    const Program program =
        parseSource(std::string(kLif) + "module m { neurons { g: lif[1]; } connect g -> h; }");
    // One object is used for both runs on purpose, to show what it carries over.
    SemanticAnalyzer analyzer(program, Runtime::RuntimeKind::Jorv);
    const AnalysisResult first = analyzer.analyze();
    const AnalysisResult second = analyzer.analyze();
    const std::string unresolved = "module 'm' connect(dst): endpoint 'h' \u2014 neznamy segment 'h'";
    EXPECT_EQ(first.errors, (Strings{unresolved}));
    EXPECT_EQ(first.resolvedEndpoints, 1);
    // The second list starts with the finding of the first run, then reports lif and m as already
    // known, then finds h unresolved again. The first result is a separate value and still holds
    // one error.
    EXPECT_EQ(second.errors,
              (Strings{unresolved, "duplicitni neuron 'lif'", "duplicitni module 'm'", unresolved}));
    // g resolves once in each run and the count isn't reset, so 1 becomes 2.
    EXPECT_EQ(second.resolvedEndpoints, 2);
}

TEST(Analyzer, UseLevelWordsAndEndpointPaths) {
    // Codes 0 to 6 have words. The last two entries step past them and, like -1 below, must give
    // "?" instead of reading outside a table.
    const Strings words{"neuron",    "population", "circuit", "module", "network",
                        "construct", "controller", "?",       "?"};
    for (int code = 0; code < static_cast<int>(words.size()); ++code) {
        EXPECT_EQ(useLevelName(static_cast<UseLevel>(code)), words[static_cast<std::size_t>(code)]);
    }
    EXPECT_EQ(useLevelName(static_cast<UseLevel>(-1)), "?");
    // Dots go between segments, so an empty path gives no text and a single segment has no dot.
    EXPECT_EQ(joinEndpointPath({}), "");
    EXPECT_EQ(joinEndpointPath({"a"}), "a");
    EXPECT_EQ(joinEndpointPath({"a", "b", "c"}), "a.b.c");
}

// Turns nodes into readable paths in the same order and keeps repeats, so a test can compare both
// the names and the order of the walk.
Strings pathsOf(const std::vector<const Expr*>& names) {
    Strings paths;
    for (const Expr* name : names) {
        paths.push_back(joinEndpointPath(name->path));
    }
    return paths;
}

TEST(NameWalker, AnExpressionGivesItsNamesLeftToRight) {
    const Program program = parseSource("event e when a.b + chemistry.c * f(d.e, -g) > 1 and not h;");
    // These pointers refer to nodes of the parsed program, which must stay alive while they are
    // read.
    std::vector<const Expr*> names;
    collectNames(program.events.at(0).condition.get(), names);
    // The called function f is not a name here, but its arguments are, including g under the minus
    // sign. Literals add nothing.
    EXPECT_EQ(pathsOf(names), (Strings{"a.b", "chemistry.c", "d.e", "g", "h"}));
    // Roots keep the first segment of a path: a.b gives a and d.e gives d.
    NameRoots roots;
    collectNameRootsOf(program.events.at(0).condition.get(), roots);
    EXPECT_EQ(roots, (NameRoots{"a", "chemistry", "d", "g", "h"}));
    // A missing expression is allowed and adds nothing. The five names from before stay, since the
    // walker appends and doesn't clear.
    collectNames(nullptr, names);
    EXPECT_EQ(names.size(), 5U);
}

TEST(NameWalker, TheProgramWalkVisitsTheListedExpressionsInKindOrder) {
    // Every declaration kind names its own root; the source lists the kinds out of order, and the
    // expressions the walk skips (experiments, sources, outputs, network use arguments, polarize blocks,
    // neuron parameters) name roots that must not appear.
    const Program program = parseSource(R"(
        event ev when ev_cond;
        chemistry { dopamine: level = 0.5; }
        competition race { participants { a; } winner takes max(race_rule); on winner { boost a by race_amount; x = race_stmt; } }
        plasticity pl { when pl_cond { w += pl_value; } }
        brain b { connect a -> b { weight: brain_weight; } }
        network n {
            use construct c(p = skipped_argument) as k;
            connect a -> b { weight: network_weight; }
            control polarization of a with b by network_amount;
            output signal from a as skipped_output;
        }
        module m {
            connect a -> b { weight: module_weight; }
            clamp a to ch when module_clamp;
            decay a by module_decay;
            on reward { v = module_handler; }
            polarize { alpha: skipped_alpha; }
        }
        controller k { parameter w: float = 0.5; connect a -> b { weight: controller_weight; } }
        construct c { connect a -> b { weight: construct_weight; } use construct c(p = construct_argument) as q; }
        circuit r { connect a -> b { weight: circuit_weight; } clamp a to ch when circuit_clamp; }
        population p { connect a -> b { weight: population_weight; } learning { rate: population_rate; } }
        neuron lif { state { v: float = 0.0; } emit neuron_emit; fire when neuron_fire; tau_m 20 ms; }
    )");
    // Connection ends, clamp channels and the left sides of assignments are not collected: v =
    // module_handler yields module_handler alone. A use argument counts inside a construct but not
    // inside a network.
    std::vector<const Expr*> names;
    collectNameNodes(program, names);
    EXPECT_EQ(
        pathsOf(names),
        (Strings{
            "neuron_emit",   "neuron_fire",      "population_weight",  "population_rate",   "circuit_weight",
            "circuit_clamp", "construct_weight", "construct_argument", "controller_weight", "module_weight",
            "module_clamp",  "module_decay",     "module_handler",     "network_weight",    "network_amount",
            "brain_weight",  "pl_cond",          "pl_value",           "race_rule",         "race_amount",
            "race_stmt",     "ev_cond",
        }));
    NameRoots roots;
    collectNameRoots(program, roots);
    // The 22 names are single segments and all different, so none merge when reduced to roots. A
    // smaller set would mean the two walks visit different expressions.
    EXPECT_EQ(roots.size(), names.size());
    EXPECT_FALSE(roots.contains("skipped_argument") || roots.contains("skipped_alpha"));
}

// The expected outcome for one corpus file. Warnings are listed in the order they are reported,
// and an empty list means there must be none.
struct CorpusCase {
    const char* file;
    int resolvedEndpoints;
    Strings warnings;
};

// The corpus is valid: no program has an error. The warnings are the channels each program publishes for
// a consumer outside it.
TEST(Analyzer, CorpusProgramsGiveTheirFindingsAndTheSameOnEveryRun) {
    // Builds the full warning text from the declaration that publishes and the channel nobody
    // reads.
    const auto dead = [](const std::string& context, const std::string& channel) {
        return context + ": kanal '" + channel + "' nikdo neodebira (mrtvy publish)";
    };
    const std::vector<CorpusCase> cases{
        {"reflex_arc.quelna", 6, {dead("population 'skin'", "touch")}},
        {"visual_cortex.quelna", 13, {dead("module 'v1'", "edges")}},
        {"winner_take_all.quelna",
         6,
         {dead("module 'channel'", "choice"), dead("brain 'agent'", "decision")}},
        {"working_memory.quelna", 6, {dead("module 'delay_store'", "held")}},
        {"language_readout.quelna", 2, {}},
        {"gated_router.quelna", 19, {}},
        {"sensor_fusion.quelna", 6, {dead("module 'binder'", "percept"), dead("brain 'av'", "percept_out")}},
        {"lesion_experiment.quelna", 8, {dead("module 'thalamus'", "relayed")}},
        {"adapter_finetune.quelna", 2, {}},
        {"place_cells.quelna", 7, {dead("circuit 'hippocampus'", "replay")}},
    };
    // A program added to the corpus without a row here stops the test at once, before partial
    // results can look complete.
    ASSERT_EQ(cases.size(), Testing::kCorpusPrograms.size());
    for (const CorpusCase& c : cases) {
        const Program program = parseSource(Testing::corpusText(c.file));
        // Two separate analyzers over the same program: reusing one would append the first run's
        // findings and report every name as a duplicate.
        const AnalysisResult first = SemanticAnalyzer(program, Runtime::RuntimeKind::Jorv).analyze();
        const AnalysisResult again = SemanticAnalyzer(program, Runtime::RuntimeKind::Jorv).analyze();
        // Comparing with an empty list, not calling empty(), prints the unexpected errors when
        // this fails.
        EXPECT_EQ(first.errors, Strings{}) << c.file;
        EXPECT_EQ(first.warnings, c.warnings) << c.file;
        EXPECT_EQ(first.resolvedEndpoints, c.resolvedEndpoints) << c.file;
        EXPECT_EQ(first.errors, again.errors) << c.file;
        EXPECT_EQ(first.warnings, again.warnings) << c.file;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
