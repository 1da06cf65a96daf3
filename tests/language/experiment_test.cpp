/*
 * Checks what the parser builds from source, event, stimulus, experiment and sweep text, and where
 * it stops when that text is wrong. Whole programs go through parseSource, and the tests read
 * fields of the returned Program. Sweep bodies can skip the surrounding experiment: sweepOf runs
 * parseSweep directly and axisValues builds on it to test one axis. Failures come back from
 * programFailure or failureOf as a message, a line and a column, and all three must match. Times
 * are expected in whole nanoseconds, and floating-point results are compared for exact equality.
 */
#include <gtest/gtest.h>

#include <cstdint>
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

using Values = std::vector<double>;

// Parses a bare sweep body, braces included, without an experiment around it.
SweepDecl sweepOf(const std::string& body) {
    Parser parser = parserFor(body);
    SweepDecl sweep = parser.parseSweep();
    // A parser that stopped early could still return the right axes, so leftover tokens must fail
    // here. The body is printed because many calls share this line.
    EXPECT_TRUE(parser.check(TokenKind::End)) << body;
    return sweep;
}

// Wraps one axis text in a minimal sweep and returns its points. The seeds entry is there because
// parseSweep rejects a sweep without one.
Values axisValues(const std::string& axis) {
    const SweepDecl sweep = sweepOf("{ x: " + axis + "; seeds: 1; }");
    EXPECT_EQ(sweep.axes.size(), 1u);
    // EXPECT_EQ above records a failure but does not return, so the empty case must be handled
    // before axes[0] is read.
    return sweep.axes.empty() ? Values{} : sweep.axes[0].values;
}

TEST(Source, KindChannelsAndSubscriptions) {
    // The text repeats kind, publish and subscribe on purpose, mixed together, to show which
    // repeats replace and which add up.
    const Program program = parseSource(R"(
        source camera {
            kind: external;
            publish frames: signal;
            subscribe { exposure; }
            publish motion: event;
            subscribe { focus; zoom; }
            kind: internal;
        }
        source quiet { }
    )");
    const SourceDecl& camera = program.sources.at(0);
    EXPECT_EQ(camera.name, "camera");
    // kind holds a single value, so the later internal replaces external.
    EXPECT_EQ(camera.kind, SourceKind::Internal);
    // ASSERT rather than EXPECT, because the next lines index the vector and must not run if it is
    // too short.
    ASSERT_EQ(camera.publishes.size(), 2u);
    EXPECT_EQ(camera.publishes[0].channel, "frames");
    EXPECT_EQ(camera.publishes[0].flow, FlowType::Signal);
    EXPECT_EQ(camera.publishes[1].flow, FlowType::Event);
    // Both subscribe blocks feed one list in the order written; the second block does not discard
    // exposure.
    EXPECT_EQ(camera.subscribes, (std::vector<std::string>{"exposure", "focus", "zoom"}));
    // An empty source body is legal, and its kind stays unset instead of taking a default.
    EXPECT_FALSE(program.sources.at(1).kind.has_value());
}

TEST(Stimulus, SegmentsAndEvents) {
    // The durations vary in form: a space before the unit or none, a fraction, and units from s
    // down to ns.
    const Program program = parseSource(R"(
        event reward_due when cue.rate > 0.5 and not blocked;
        stimulus tone {
            baseline from 0 ms to 200 ms;
            tone from 200ms to 1.5 s;
            backwards from 3 us to 1 ns;
        }
    )");
    const EventDecl& event = program.events.at(0);
    EXPECT_EQ(event.name, "reward_due");
    // exprText prints the tree in prefix form; the f after 0.5 marks a number that was not written
    // as an integer.
    EXPECT_EQ(exprText(event.condition), "(and (> cue.rate 0.5f) (not blocked))");
    const StimulusDecl& stimulus = program.stimuli.at(0);
    EXPECT_EQ(stimulus.name, "tone");
    ASSERT_EQ(stimulus.segments.size(), 3u);
    EXPECT_EQ(stimulus.segments[0].name, "baseline");
    EXPECT_EQ(stimulus.segments[0].start, 0);
    // 200 ms is 200 * 1'000'000 ns.
    EXPECT_EQ(stimulus.segments[0].end, 200'000'000);
    EXPECT_EQ(stimulus.segments[1].start, 200'000'000);
    // A fraction is fine as long as the result is whole: 1.5 s is 1'500'000'000 ns, while 0.5 ns
    // is refused in the failure table below.
    EXPECT_EQ(stimulus.segments[1].end, 1'500'000'000);
    // Order is the analyzer's to judge.
    EXPECT_EQ(stimulus.segments[2].start, 3'000);
    // The segment runs from 3'000 ns back to 1 ns and still parses, so code that uses segments
    // cannot rely on start being before end at this stage.
    EXPECT_EQ(stimulus.segments[2].end, 1);
}

TEST(Experiment, ItemsDefaultsAndRepeats) {
    // seed, metrics and sweep each appear twice, with other items in between, so the test covers
    // both free order and the handling of repeats.
    const Program program = parseSource(R"(
        experiment ablation {
            hypothesis: relay_needed;
            theory: "v2.1";
            seed: 11;
            stimulus: tone;
            fork at 150 ms;
            trials: 20;
            metrics { latency; accuracy; }
            controls { match firing_rate tolerance 5 percent; match isi tolerance 12.5 percent; }
            branches {
                intact { }
                lesion { silence(relay.core) at 150 ms; scale(a.b.c, 0.5) from 1 s to 2 s; }
            }
            metrics { power; }
            prediction: "latency rises";
            null: "no change";
            falsification: "latency falls";
            seed: 12;
            sweep { gain: [1, 2]; seeds: 2; }
            sweep { tau: [3]; seeds: 4; }
        }
        experiment bare { }
    )");
    const ExperimentDecl& experiment = program.experiments.at(0);
    EXPECT_EQ(experiment.name, "ablation");
    EXPECT_EQ(experiment.hypothesis, "relay_needed");
    EXPECT_EQ(experiment.theory, "v2.1");
    // The second seed wins: 11 is overwritten by 12.
    EXPECT_EQ(experiment.seed, 12);
    EXPECT_EQ(experiment.stimulus, "tone");
    EXPECT_EQ(experiment.forkAt, 150'000'000);
    EXPECT_EQ(experiment.trials, 20);
    // Unlike seed, metrics add up: the later block appends power after latency and accuracy.
    EXPECT_EQ(experiment.metrics, (std::vector<std::string>{"latency", "accuracy", "power"}));
    ASSERT_EQ(experiment.controls.size(), 2u);
    EXPECT_EQ(experiment.controls[0].statistic, "firing_rate");
    // Percentages are stored as fractions: 5 becomes 0.05 and 12.5 becomes 0.125. The expected
    // value is written as the same division because EXPECT_EQ allows no rounding difference.
    EXPECT_EQ(experiment.controls[0].tolerance, 5.0 / 100.0);
    EXPECT_EQ(experiment.controls[1].tolerance, 12.5 / 100.0);
    ASSERT_EQ(experiment.branches.size(), 2u);
    EXPECT_EQ(experiment.branches[0].name, "intact");
    // An empty branch is kept as a branch with no interventions, so it still counts toward the two
    // expected above.
    EXPECT_TRUE(experiment.branches[0].interventions.empty());
    EXPECT_EQ(experiment.branches[1].interventions.size(), 2u);
    EXPECT_EQ(experiment.prediction, "latency rises");
    EXPECT_EQ(experiment.nullResult, "no change");
    EXPECT_EQ(experiment.falsification, "latency falls");
    // A later sweep replaces the earlier one whole.
    ASSERT_TRUE(experiment.sweep.has_value());
    // Merging the two sweeps would leave two axes, gain and tau; one axis shows that gain went
    // away with the first sweep.
    ASSERT_EQ(experiment.sweep->axes.size(), 1u);
    EXPECT_EQ(experiment.sweep->axes[0].name, "tau");
    EXPECT_EQ(experiment.sweep->seeds, 4);

    const ExperimentDecl& bare = program.experiments.at(1);
    // -1 stands for no fork. Zero could not, since 0 ms is a valid time, as the baseline segment
    // above shows.
    EXPECT_EQ(bare.forkAt, -1);
    EXPECT_EQ(bare.trials, 1);
    // Seed and sweep are optionals, so an experiment that omits them can be told apart from one
    // that sets them.
    EXPECT_FALSE(bare.seed.has_value() || bare.sweep.has_value());
    EXPECT_TRUE(bare.hypothesis.empty() && bare.theory.empty() && bare.stimulus.empty());
}

TEST(Experiment, InterventionArgumentsAndTimings) {
    // The four calls cover the three timing forms (at, from-to, none) as well as empty, mixed and
    // comma-ended argument lists.
    const Program program = parseSource(R"(
        experiment e {
            branches {
                b {
                    scale(a.b.c, 0.5) at 10 ms;
                    set(x, 1, y.z, -2.5);
                    pulse() from 1 us to 2 us;
                    mute(core,);
                }
            }
        }
    )");
    // This reference points into program, which must stay alive for the rest of the test.
    const std::vector<InterventionDecl>& interventions =
        program.experiments.at(0).branches.at(0).interventions;
    ASSERT_EQ(interventions.size(), 4u);
    const InterventionDecl& scale = interventions[0];
    EXPECT_EQ(scale.name, "scale");
    // Only names land in arguments. The number 0.5 from the same list goes to value and sets
    // hasValue.
    EXPECT_EQ(scale.arguments, (std::vector<std::string>{"a.b.c"}));
    EXPECT_TRUE(scale.hasValue);
    EXPECT_EQ(scale.value, 0.5);
    EXPECT_EQ(scale.start, 10'000'000);
    // The at form fills start alone; end keeps -1, which separates a single moment from a from-to
    // span.
    EXPECT_EQ(scale.end, -1);
    // Names keep their order; the later number replaces the earlier one.
    const InterventionDecl& set = interventions[1];
    EXPECT_EQ(set.arguments, (std::vector<std::string>{"x", "y.z"}));
    // Of the numbers 1 and -2.5 only the last is kept. The minus sign is accepted as part of the
    // value.
    EXPECT_EQ(set.value, -2.5);
    // With no timing clause both ends stay at -1.
    EXPECT_EQ(set.start, -1);
    EXPECT_EQ(set.end, -1);
    const InterventionDecl& pulse = interventions[2];
    EXPECT_TRUE(pulse.arguments.empty());
    EXPECT_FALSE(pulse.hasValue);
    EXPECT_EQ(pulse.start, 1'000);
    EXPECT_EQ(pulse.end, 2'000);
    // A trailing comma ends the list like its closing parenthesis.
    EXPECT_EQ(interventions[3].arguments, (std::vector<std::string>{"core"}));
    EXPECT_FALSE(interventions[3].hasValue);
    // Without a number, value reads 0.0, the same as an explicit zero, so hasValue has to be
    // checked before value is used.
    EXPECT_EQ(interventions[3].value, 0.0);
}

// Point i is i * (to - from) / (n - 1) + from. The non-dyadic cases tell this order apart from
// from + i * step and from a weighted mix of the two ends.
TEST(Sweep, LinspaceValuesAreExact) {
    // For linspace(4, -4, 3) point 1 is 1 * (-4 - 4) / 2 + 4 = 0, so descending ranges work; equal
    // ends simply repeat the value. The hexadecimal literals give the exact bits expected, since a
    // different order of operations can change the last one.
    const std::vector<std::pair<std::string, Values>> cases = {
        {"linspace(0, 1, 5)", {0.0, 0.25, 0.5, 0.75, 1.0}},
        {"linspace(-2, 3.5, 2)", {-2.0, 3.5}},
        {"linspace(1, 1, 3)", {1.0, 1.0, 1.0}},
        {"linspace(4, -4, 3)", {4.0, 0.0, -4.0}},
        {"linspace(0.1, 0.7, 4)",
         {0x1.999999999999ap-4, 0x1.3333333333333p-2, 0x1.0000000000000p-1, 0x1.6666666666666p-1}},
        // The last point is from + (to - from), one ulp above 0.9 here.
        {"linspace(0.3, 0.9, 4)",
         {0x1.3333333333333p-2, 0x1.0000000000000p-1, 0x1.6666666666667p-1, 0x1.ccccccccccccep-1}},
        {"linspace(0.2, 0.9, 8)",
         {0x1.999999999999ap-3, 0x1.3333333333333p-2, 0x1.999999999999ap-2, 0x1.fffffffffffffp-2,
          0x1.3333333333333p-1, 0x1.6666666666666p-1, 0x1.9999999999998p-1, 0x1.cccccccccccccp-1}},
    };
    for (const auto& [axis, values] : cases) {
        EXPECT_EQ(axisValues(axis), values) << axis;
    }
    // A million points is the largest count one axis may have; the failure table below refuses
    // 1000001.
    const Values large = axisValues("linspace(0, 999999, 1000000)");
    ASSERT_EQ(large.size(), 1'000'000u);
    // Here to - from equals n - 1, so point i is i * 999999 / 999999. The products stay far below
    // 2^53, so each step is exact and the result is i itself.
    EXPECT_EQ(large[123'456], 123'456.0);
    EXPECT_EQ(large.back(), 999'999.0);
}

// A line of thirty bytes asks for a million stored points, so the axes of one source share a budget.
TEST(Sweep, LinspacePointsOfOneSourceAreBounded) {
    std::string sweeps;
    for (int axis = 0; axis < 10; ++axis) {
        sweeps +=
            "experiment e" + std::to_string(axis) + " { sweep { g: linspace(0, 1, 1000000); seeds: 1; } }\n";
    }
    // Reaching the limit exactly is still accepted.
    EXPECT_EQ(parseSource(sweeps).experiments.size(), 10u);
    // Two more points are enough to fail, although this axis is tiny by itself. The error points
    // at its count, the 2 in column 45, and the total runs across experiments, not within one
    // sweep.
    EXPECT_EQ(programFailure(sweeps + "experiment last { sweep { g: linspace(0, 1, 2); seeds: 1; } }"),
              (ParseFailure{"linspace osy zdroje maji dohromady vice nez 10000000 bodu (u '2')", 11, 45}));
}

TEST(Sweep, ListsScaleByTheirUnits) {
    // Units convert to nanoseconds per value: 1 ms gives 1'000'000 and -2 us gives -2'000, while a
    // bare 3 stays 3. Mixing them in one list is allowed.
    EXPECT_EQ(axisValues("[1 ms, -2 us, 3]"), (Values{1'000'000.0, -2'000.0, 3.0}));
    EXPECT_EQ(axisValues("[0.5 s, 7ns, -0.25]"), (Values{500'000'000.0, 7.0, -0.25}));
    // An empty list is a valid axis without points. A sweep with no axis would also give empty
    // Values here, but axisValues reports that case as a failure.
    EXPECT_EQ(axisValues("[]"), Values{});
    EXPECT_EQ(axisValues("[4, 5,]"), (Values{4.0, 5.0}));
}

TEST(Sweep, AxesKeepOrderAndSeedsAreRequired) {
    // seeds sits between the two axes to show that it may come anywhere and does not become an
    // axis.
    const SweepDecl sweep = sweepOf("{ gain: [1, 2]; seeds: 3; delay: linspace(1, 2, 2); }");
    ASSERT_EQ(sweep.axes.size(), 2u);
    EXPECT_EQ(sweep.axes[0].name, "gain");
    EXPECT_EQ(sweep.axes[1].name, "delay");
    EXPECT_EQ(sweep.seeds, 3);
    // The missing seeds are reported at the token after the sweep's closing brace.
    const auto parseSweep = [](Parser& parser) { parser.parseSweep(); };
    // The braces must close before the parser can know that seeds is missing, so the position is
    // that of next, column 16.
    EXPECT_EQ(failureOf("{ gain: [1]; } next", parseSweep),
              (ParseFailure{"sweep musi deklarovat 'seeds' (u 'next')", 1, 16}));
    // With nothing after the brace the end of input is blamed, one column past the three
    // characters of the text.
    EXPECT_EQ(failureOf("{ }", parseSweep),
              (ParseFailure{"sweep musi deklarovat 'seeds' (u '<konec>')", 1, 4}));
}

TEST(Experiment, FailsAtTheOffendingToken) {
    // Each source breaks one rule, and its expected message ends with the token found there;
    // columns count from 1. In "source s { kind: external }" the missing semicolon is noticed at
    // the closing brace, column 27. Duration errors are reported after the duration has been read,
    // so 0.5 ns is blamed on the following to. String tokens are shown without their quotes.
    // Messages are compared word for word, so rewording one in the parser means changing it here
    // too.
    const std::vector<std::pair<std::string, ParseFailure>> cases = {
        {"source { }", {"ocekavan identifikator (nazev zdroje) (u '{')", 1, 8}},
        {"source s { kind: remote; }", {"kind musi byt external|internal (u 'remote')", 1, 18}},
        {"source s { kind: 1; }", {"kind musi byt external|internal (u '1')", 1, 18}},
        {"source s { kind external; }", {"ocekavano ':' (u 'external')", 1, 17}},
        {"source s { kind: external }", {"ocekavano ';' (u '}')", 1, 27}},
        {"source s { emit x; }", {"neznamy prvek zdroje (kind|publish|subscribe) (u 'emit')", 1, 12}},
        {"event e x > 1;", {"ocekavano klicove slovo 'when' (u 'x')", 1, 9}},
        {"event 3 when x;", {"ocekavan identifikator (nazev udalosti) (u '3')", 1, 7}},
        {"event e when x", {"ocekavano ';' (u '<konec>')", 1, 15}},
        {"stimulus s { a 0 ms to 1 ms; }", {"ocekavano klicove slovo 'from' (u '0')", 1, 16}},
        {"stimulus s { a from 0 to 1 ms; }",
         {"chybi jednotka casu (ns|us|ms|s) u zacatek segmentu (u 'to')", 1, 23}},
        {"stimulus s { a from 0 ms until 1 ms; }", {"ocekavano klicove slovo 'to' (u 'until')", 1, 26}},
        {"stimulus s { a from 0 ms to x; }", {"ocekavana doba trvani (konec segmentu) (u 'x')", 1, 29}},
        {"stimulus s { a from 0.5 ns to 1 ns; }",
         {"doba trvani neni cely nasobek nanosekundy (zacatek segmentu) (u 'to')", 1, 28}},
        {"experiment e { hypothesis: \"h\"; }", {"ocekavan identifikator (hypoteza) (u 'h')", 1, 28}},
        {"experiment e { theory: v2; }", {"ocekavan retezcovy literal (verze teorie) (u 'v2')", 1, 24}},
        {"experiment e { prediction: up; }",
         {"ocekavan retezcovy literal (ocekavany vysledek) (u 'up')", 1, 28}},
        {"experiment e { null: none; }", {"ocekavan retezcovy literal (nulovy vysledek) (u 'none')", 1, 22}},
        {"experiment e { falsification: x; }",
         {"ocekavan retezcovy literal (falsifikacni kriterium) (u 'x')", 1, 31}},
        {"experiment e { seed: -1; }", {"ocekavano cele cislo (seed) (u '-')", 1, 22}},
        {"experiment e { stimulus: 3; }", {"ocekavan identifikator (nazev stimulu) (u '3')", 1, 26}},
        {"experiment e { fork: 10 ms; }", {"ocekavano klicove slovo 'at' (u ':')", 1, 20}},
        {"experiment e { fork at 10; }", {"chybi jednotka casu (ns|us|ms|s) u cas forku (u ';')", 1, 26}},
        {"experiment e { trials: 2.5; }", {"ocekavano cele cislo (pocet trialu) (u '2.5')", 1, 24}},
        {"experiment e { trials 2; }", {"ocekavano ':' (u '2')", 1, 23}},
        {"experiment e { trials: 2 }", {"ocekavano ';' (u '}')", 1, 26}},
        {"experiment e { metrics { 1; } }", {"ocekavan identifikator (nazev metriky) (u '1')", 1, 26}},
        {"experiment e { metrics { a } }", {"ocekavano ';' (u '}')", 1, 28}},
        {"experiment e { metrics { a; }; }",
         {"neznama vlastnost experiment (hypothesis|theory|seed|stimulus|fork "
          "at|trials|sweep|branches|controls|"
          "metrics|prediction|null|falsification) (u ';')",
          1, 30}},
        {"experiment e { budget: 3; }",
         {"neznama vlastnost experiment (hypothesis|theory|seed|stimulus|fork "
          "at|trials|sweep|branches|controls|"
          "metrics|prediction|null|falsification) (u 'budget')",
          1, 16}},
        {"experiment e { controls { rate tolerance 5 percent; } }",
         {"ocekavano klicove slovo 'match' (u 'rate')", 1, 27}},
        {"experiment e { controls { match rate 5 percent; } }",
         {"ocekavano klicove slovo 'tolerance' (u '5')", 1, 38}},
        {"experiment e { controls { match rate tolerance x percent; } }",
         {"ocekavano cislo (tolerance) (u 'x')", 1, 48}},
        {"experiment e { controls { match rate tolerance 5 pct; } }",
         {"ocekavano klicove slovo 'percent' (u 'pct')", 1, 50}},
        {"experiment e { branches { b ( ) } }", {"ocekavano '{' (u '(')", 1, 29}},
        {"experiment e { branches { b { f; } } }", {"ocekavano '(' (u ';')", 1, 32}},
        {"experiment e { branches { b { f(a b); } } }", {"ocekavano ')' (u 'b')", 1, 35}},
        {"experiment e { branches { b { f(a.); } } }",
         {"ocekavan identifikator (cast kvalifikovaneho argumentu zasahu) (u ')')", 1, 35}},
        {"experiment e { branches { b { f(\"a\"); } } }",
         {"ocekavan identifikator (argument zasahu) (u 'a')", 1, 33}},
        {"experiment e { branches { b { f(-x); } } }", {"ocekavano cislo (hodnota zasahu) (u 'x')", 1, 34}},
        {"experiment e { branches { b { f(a,,); } } }",
         {"ocekavan identifikator (argument zasahu) (u ',')", 1, 35}},
        {"experiment e { branches { b { f() at 5; } } }",
         {"chybi jednotka casu (ns|us|ms|s) u cas zasahu (u ';')", 1, 39}},
        {"experiment e { branches { b { f() from 1 ms 2 ms; } } }",
         {"ocekavano klicove slovo 'to' (u '2')", 1, 45}},
        {"experiment e { branches { b { f() until 1 ms; } } }", {"ocekavano ';' (u 'until')", 1, 35}},
        {"experiment e { sweep { x: [1]; } }", {"sweep musi deklarovat 'seeds' (u '}')", 1, 34}},
        {"experiment e { sweep x; }", {"ocekavano '{' (u 'x')", 1, 22}},
        {"experiment e { sweep { seeds: 2.5; } }", {"ocekavano cele cislo (pocet seedu) (u '2.5')", 1, 31}},
        {"experiment e { sweep { 1: [1]; seeds: 1; } }",
         {"ocekavan identifikator (parametr sweepu) (u '1')", 1, 24}},
        {"experiment e { sweep { x [1]; seeds: 1; } }", {"ocekavano ':' (u '[')", 1, 26}},
        {"experiment e { sweep { gain: [1, rate]; seeds: 1; } }",
         {"ocekavana hodnota osy (gain) (u 'rate')", 1, 34}},
        {"experiment e { sweep { gain: [1 2]; seeds: 1; } }", {"ocekavano ']' (u '2')", 1, 33}},
        {"experiment e { sweep { gain: 1; seeds: 1; } }", {"ocekavano '[' (u '1')", 1, 30}},
        {"experiment e { sweep { gain: [1] seeds: 1; } }", {"ocekavano ';' (u 'seeds')", 1, 34}},
        {"experiment e { sweep { g: linspace 0, 1, 2; seeds: 1; } }", {"ocekavano '(' (u '0')", 1, 36}},
        {"experiment e { sweep { g: linspace(x, 1, 2); seeds: 1; } }",
         {"ocekavano cislo (linspace od) (u 'x')", 1, 36}},
        {"experiment e { sweep { g: linspace(0 1, 2); seeds: 1; } }", {"ocekavano ',' (u '1')", 1, 38}},
        {"experiment e { sweep { g: linspace(0, 1, 2.0); seeds: 1; } }",
         {"ocekavano cele cislo (linspace pocet) (u '2.0')", 1, 42}},
        {"experiment e { sweep { g: linspace(0, 1, -3); seeds: 1; } }",
         {"ocekavano cele cislo (linspace pocet) (u '-')", 1, 42}},
        {"experiment e { sweep { g: linspace(0, 1, 0); seeds: 1; } }",
         {"linspace potrebuje aspon 2 body (u '0')", 1, 42}},
        {"experiment e { sweep { g: linspace(0, 1, 1); seeds: 1; } }",
         {"linspace potrebuje aspon 2 body (u '1')", 1, 42}},
        // Every point is stored: a count beyond a million is refused before anything is allocated.
        {"experiment e { sweep { g: linspace(0, 1, 1000001); seeds: 1; } }",
         {"linspace smi mit nejvyse 1000000 bodu (u '1000001')", 1, 42}},
        {"experiment e { sweep { g: linspace(0, 1, 9223372036854775807); seeds: 1; } }",
         {"linspace smi mit nejvyse 1000000 bodu (u '9223372036854775807')", 1, 42}},
        {"experiment e { sweep { g: linspace(0, 1, 3]; seeds: 1; } }", {"ocekavano ')' (u ']')", 1, 43}},
        {"experiment e { trials: 1;", {"ocekavano '}' (u '<konec>')", 1, 26}},
    };
    // Each source is parsed separately, so one mismatch does not hide the others; the text is
    // printed to identify the failing row.
    for (const auto& [source, failure] : cases) {
        EXPECT_EQ(programFailure(source), failure) << source;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
