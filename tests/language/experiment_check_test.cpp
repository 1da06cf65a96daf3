/*
 * Pins the rules that semantic analysis applies to stimuli and to pre-registered experiments. Each
 * test analyses source text and compares the complete lists of errors and warnings, so an
 * unexpected extra finding fails it too. The large table starts from one valid experiment and
 * swaps items by key through experimentSource, so that a row shows what its change alone causes.
 * The remaining experiment tests cover missing items, repeated names and the stimulus that limits
 * the fork.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "analyze_source.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::analyzeSource;
using Strings = std::vector<std::string>;

// segments is the body of a stimulus s. The test puts the common prefix before each error, so a
// row holds only the text from the segment's name on.
struct StimulusCase {
    const char* segments;
    Strings errors;  // each after "stimulus 's' segment "
};

// A running end starts at 0 and each segment must begin exactly there: with the end at 10 ms, a
// start at 5 ms overlaps and a start at 12 ms leaves a gap. A segment that doesn't end after its
// start gets that error alone: b from 20 ms to 15 ms also leaves 10 to 20 ms open, but no gap is
// reported.
TEST(StimulusCheck, SegmentsTileTimeFromZero) {
    const std::vector<StimulusCase> cases{
        {"a from 0 ms to 10 ms; b from 10 ms to 20 ms;", {}},
        {"a from 5 ms to 10 ms;", {"'a': mezera v case; deklaruj explicitni blank"}},
        {"a from 0 ms to 0 ms; b from 0 ms to 5 ms;", {"'a': konec musi byt za zacatkem"}},
        {"a from 0 ms to 10 ms; b from 5 ms to 20 ms;", {"'b': prekryva predchozi"}},
        {"a from 0 ms to 10 ms; b from 12 ms to 20 ms;", {"'b': mezera v case; deklaruj explicitni blank"}},
        // A reversed segment still moves the running end to its own end.
        {"a from 0 ms to 10 ms; b from 20 ms to 15 ms; c from 15 ms to 30 ms;",
         {"'b': konec musi byt za zacatkem"}},
    };
    for (const StimulusCase& c : cases) {
        const AnalysisResult result = analyzeSource(std::string("stimulus s { ") + c.segments + " }");
        Strings expected;
        for (const std::string& error : c.errors) {
            expected.push_back("stimulus 's' segment " + error);
        }
        EXPECT_EQ(result.errors, expected) << c.segments;
        // The source has no experiment that could use s, so this warning comes with each row,
        // whatever its errors.
        EXPECT_EQ(result.warnings, (Strings{"stimulus 's' nepouziva zadny experiment"})) << c.segments;
    }
}

// A repeated name is an error, but the second t is still checked, and from 0 again: it begins at 1
// ms, just where the first t ends, and that counts as a gap. The warning about an unused stimulus
// comes once per declaration, so t gets two.
TEST(StimulusCheck, EmptyAndDuplicateStimuliAreStillChecked) {
    const AnalysisResult result = analyzeSource(
        "stimulus s { } stimulus t { a from 0 ms to 1 ms; } stimulus t { a from 1 ms to 2 ms; }");
    EXPECT_EQ(result.errors, (Strings{"stimulus 's': zadny segment", "duplicitni stimulus 't'",
                                      "stimulus 't' segment 'a': mezera v case; deklaruj explicitni blank"}));
    EXPECT_EQ(result.warnings,
              (Strings{"stimulus 's' nepouziva zadny experiment", "stimulus 't' nepouziva zadny experiment",
                       "stimulus 't' nepouziva zadny experiment"}));
}

// The items of a valid experiment e over a one-second stimulus s, by name; a case replaces some of them
// ("" removes one). Items are written in this order.
const std::vector<std::pair<std::string, std::string>> kValidItems{
    {"global", "seed 7;"},
    {"stimulus", "stimulus: s;"},
    {"hypothesis", "hypothesis: H1;"},
    {"seed", ""},
    {"fork", "fork at 500 ms;"},
    {"trials", "trials: 3;"},
    {"branches", "branches { intact { } cut { silence(x) at 5 ms; } }"},
    {"controls", "controls { match firing_rate tolerance 5 percent; }"},
    {"metrics", "metrics { rate; }"},
    {"sweep", ""},
    {"prediction", "prediction: \"p\";"},
    {"null", "null: \"n\";"},
    {"falsification", "falsification: \"f\";"},
};

// The loop follows kValidItems and only looks up changes, so the order of items stays fixed and a
// key that kValidItems doesn't have is ignored without notice. The global seed goes before the
// stimulus, the other items into the body of e.
std::string experimentSource(const std::map<std::string, std::string>& changes) {
    std::string global;
    std::string body;
    for (const auto& [key, item] : kValidItems) {
        const auto change = changes.find(key);
        const std::string& text = change == changes.end() ? item : change->second;
        (key == "global" ? global : body) += text + "\n";
    }
    return global + "stimulus s { run from 0 ms to 1 s; }\nexperiment e {\n" + body + "}";
}

// The warning about an unused s is not listed in a row; the test derives it from changes.
struct ExperimentCase {
    const char* what;
    std::map<std::string, std::string> changes;
    Strings errors;    // each after "experiment 'e': "
    Strings warnings;  // the same
};

// In the valid experiment s lasts 1 s and trials is 3, so the run ends at 3 s and the fork must
// lie before that: 2500 ms passes, 3 s fails. With 9223372036854775807 trials the length no longer
// fits 64-bit nanoseconds, and with 0 trials the count itself is refused; in both cases the fork
// is not reported as well.
TEST(ExperimentCheck, EachRuleOfAPreRegisteredExperiment) {
    // Three seeds bring no warning and two do; zero seeds give that warning and an error besides.
    const std::string threeSeeds = "sweep { gain: [1, 2]; seeds: 3; }";
    // A branch without interventions is a control branch. An experiment needs one, and beside it
    // an intervention branch or a sweep. Axis values are compared as plain numbers, with durations
    // in nanoseconds, so 1 ms and 1000000 are a repeat. An axis with no value gets the same
    // message as an axis with one.
    const std::vector<ExperimentCase> cases{
        {"the valid experiment", {}, {}, {}},
        {"a longer hypothesis number", {{"hypothesis", "hypothesis: H12;"}}, {}, {}},
        {"a bare H", {{"hypothesis", "hypothesis: H;"}}, {"'hypothesis' musi mit tvar H<n>, ne 'H'"}, {}},
        {"a lower-case h",
         {{"hypothesis", "hypothesis: h1;"}},
         {"'hypothesis' musi mit tvar H<n>, ne 'h1'"},
         {}},
        {"a letter after the digits",
         {{"hypothesis", "hypothesis: H1a;"}},
         {"'hypothesis' musi mit tvar H<n>, ne 'H1a'"},
         {}},
        {"no digits", {{"hypothesis", "hypothesis: HX;"}}, {"'hypothesis' musi mit tvar H<n>, ne 'HX'"}, {}},
        {"no hypothesis", {{"hypothesis", ""}}, {"chybi 'hypothesis'"}, {}},
        // An unknown stimulus has no end, so the fork is not judged.
        {"an unknown stimulus", {{"stimulus", "stimulus: gone;"}}, {"neznamy stimulus 'gone'"}, {}},
        {"no seed anywhere", {{"global", ""}}, {"chybi 'seed' (ani globalni neni deklarovany)"}, {}},
        {"the experiment's own seed", {{"global", ""}, {"seed", "seed: 3;"}}, {}, {}},
        {"no trials", {{"trials", "trials: 0;"}}, {"'trials' musi byt aspon 1"}, {}},
        {"a repeated branch",
         {{"branches", "branches { a { } a { silence(x); } }"}},
         {"duplicitni vetev 'a'"},
         {}},
        {"no control branch",
         {{"branches", "branches { cut { silence(x); } }"}},
         {"chybi kontrolni vetev (vetev bez zasahu)"},
         {}},
        {"no branches",
         {{"branches", ""}},
         {"chybi kontrolni vetev (vetev bez zasahu)",
          "chybi intervencni vetev nebo sweep; neni co srovnavat"},
         {}},
        {"only control branches",
         {{"branches", "branches { a { } b { } }"}},
         {"chybi intervencni vetev nebo sweep; neni co srovnavat"},
         {}},
        {"only control branches and a sweep",
         {{"branches", "branches { a { } }"}, {"sweep", threeSeeds}},
         {},
         {}},
        {"a tolerance of 100 percent",
         {{"controls", "controls { match spike_count tolerance 100 percent; }"}},
         {},
         {}},
        {"tolerances of 0, 150 and -5 percent",
         {{"controls",
           "controls { match isi_variance tolerance 0 percent; match firing_rate tolerance 150 percent; "
           "match firing_rate tolerance -5 percent; }"}},
         {"tolerance musi byt v (0, 100 %]", "tolerance musi byt v (0, 100 %]",
          "tolerance musi byt v (0, 100 %]"},
         {}},
        {"an unknown statistic with a bad tolerance",
         {{"controls", "controls { match isi_cv tolerance 200 percent; }"}},
         {"neznama kontrolovana statistika 'isi_cv' (firing_rate|spike_count|isi_variance)",
          "tolerance musi byt v (0, 100 %]"},
         {}},
        {"no metric", {{"metrics", ""}}, {"zadna metrika; prvni deklarovana je primarni"}, {}},
        {"a repeated metric", {{"metrics", "metrics { a; b; a; }"}}, {"duplicitni metrika 'a'"}, {}},
        {"no pre-registration texts",
         {{"prediction", ""}, {"null", ""}, {"falsification", ""}},
         {"chybi 'prediction' (pre-registrace)", "chybi 'null' (pre-registrace)",
          "chybi 'falsification' (pre-registrace)"},
         {}},
        {"a sweep over three seeds", {{"sweep", threeSeeds}}, {}, {}},
        {"a sweep over two seeds",
         {{"sweep", "sweep { gain: linspace(0, 1, 5); seeds: 2; }"}},
         {},
         {"sweep pres 2 seed(y) nedava rozdeleni; interval spolehlivosti bude nedefinovany"}},
        {"a sweep over no seeds",
         {{"sweep", "sweep { gain: [1, 2]; seeds: 0; }"}},
         {"'seeds' musi byt aspon 1"},
         {"sweep pres 0 seed(y) nedava rozdeleni; interval spolehlivosti bude nedefinovany"}},
        {"a sweep without axes", {{"sweep", "sweep { seeds: 3; }"}}, {"sweep bez parametru"}, {}},
        {"axes of one value, of none, with a repeat and repeated",
         {{"sweep", "sweep { a: [1]; b: []; c: [1, 2, 1]; d: [1 ms, 1000000]; a: [1, 2]; seeds: 4; }"}},
         {"osa 'a' ma jednu hodnotu; to neni sweep", "osa 'b' ma jednu hodnotu; to neni sweep",
          "osa 'c' opakuje hodnotu", "osa 'd' opakuje hodnotu", "duplicitni osa sweepu 'a'"},
         {}},
        {"no fork", {{"fork", ""}}, {"chybi 'fork at <cas>'; vetve musi forkovat z jednoho snapshotu"}, {}},
        {"a fork in the last trial", {{"fork", "fork at 2500 ms;"}}, {}, {}},
        {"a fork exactly at the end", {{"fork", "fork at 3 s;"}}, {"'fork at' lezi za koncem stimulu"}, {}},
        {"a fork after one trial",
         {{"fork", "fork at 2 s;"}, {"trials", "trials: 1;"}},
         {"'fork at' lezi za koncem stimulu"},
         {}},
        {"a run too long for 64-bit time",
         {{"trials", "trials: 9223372036854775807;"}},
         {"delka stimulu krat 'trials' presahuje rozsah casu"},
         {}},
    };
    for (const ExperimentCase& c : cases) {
        const AnalysisResult result = analyzeSource(experimentSource(c.changes));
        Strings errors;
        for (const std::string& error : c.errors) {
            errors.push_back("experiment 'e': " + error);
        }
        Strings warnings;
        for (const std::string& warning : c.warnings) {
            warnings.push_back("experiment 'e': " + warning);
        }
        // The row that changes this key makes e name another stimulus, so s goes unused. A new row
        // that changes the key but still names s would need a different condition here.
        if (c.changes.contains("stimulus")) {
            warnings.push_back("stimulus 's' nepouziva zadny experiment");
        }
        EXPECT_EQ(result.errors, errors) << c.what;
        EXPECT_EQ(result.warnings, warnings) << c.what;
    }
}

// No message mentions trials or controls, so an experiment may leave both out. The first e lacks a
// seed although the second declares one: a seed inside an experiment serves that experiment only.
TEST(ExperimentCheck, ABareExperimentReportsEveryRuleInOrder) {
    const AnalysisResult result = analyzeSource("experiment e { } experiment e { seed: 1; }");
    const Strings bare{
        "experiment 'e': chybi 'hypothesis'",
        "experiment 'e': chybi 'stimulus'",
        "experiment 'e': chybi 'seed' (ani globalni neni deklarovany)",
        "experiment 'e': chybi kontrolni vetev (vetev bez zasahu)",
        "experiment 'e': chybi intervencni vetev nebo sweep; neni co srovnavat",
        "experiment 'e': zadna metrika; prvni deklarovana je primarni",
        "experiment 'e': chybi 'prediction' (pre-registrace)",
        "experiment 'e': chybi 'null' (pre-registrace)",
        "experiment 'e': chybi 'falsification' (pre-registrace)",
        "experiment 'e': chybi 'fork at <cas>'; vetve musi forkovat z jednoho snapshotu",
    };
    Strings expected = bare;
    // The repeat is reported between the findings of the two experiments, and the second is still
    // checked in full.
    expected.push_back("duplicitni experiment 'e'");
    for (const std::string& error : bare) {
        // The second e has its own seed, so the one message that names 'seed' must not come again.
        if (error.find("'seed'") == std::string::npos) {
            expected.push_back(error);
        }
    }
    EXPECT_EQ(result.errors, expected);
    EXPECT_TRUE(result.warnings.empty());
}

// A fork at 2 s would fit the first s, which lasts 10 s, so the expected error shows that a later
// s sets the end. Use is counted by name: the single reference in e keeps all three declarations
// free of the unused warning.
TEST(ExperimentCheck, TheLastStimulusOfANameSetsTheEnd) {
    const AnalysisResult result = analyzeSource(R"(
        seed 1;
        stimulus s { long from 0 s to 10 s; }
        stimulus s { short from 0 s to 1 s; }
        stimulus s { }
        experiment e {
            hypothesis: H1; stimulus: s; fork at 2 s; branches { a { } b { silence(x); } } metrics { m; }
            prediction: "p"; null: "n"; falsification: "f";
        }
    )");
    EXPECT_EQ(result.errors,
              (Strings{"duplicitni stimulus 's'", "duplicitni stimulus 's'", "stimulus 's': zadny segment",
                       "experiment 'e': 'fork at' lezi za koncem stimulu"}));
    EXPECT_TRUE(result.warnings.empty());
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
