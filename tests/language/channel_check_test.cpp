/*
 * Checks how names used in one part of a program are resolved against declarations elsewhere:
 * channels between publishers and subscribers, competitions and their participants, symbols in
 * plasticity rules, and neuromodulators. Each test analyzes a small program and compares full
 * lists, so the order of findings is part of the contract, and it often differs from the order in
 * the source. Small helpers build the expected messages, with a context that names the scope at
 * fault. For channels, a missing publisher is an error while a missing consumer is only a warning.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyze_source.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::analyzeSource;
using Testing::parseSource;
using Strings = std::vector<std::string>;

// Written as byte escapes, so the expected text does not depend on the encoding the compiler
// assumes for this source file.
const std::string kDash = "\xE2\x80\x94";

// The context is the scope kind with its quoted name, plus a suffix where the use is not a plain
// subscribe, as in "module 'm' clamp" or "module 'm' on reward".
std::string dangling(const std::string& context, const std::string& channel) {
    return context + ": kanal '" + channel + "' nikdo nepublikuje (visici subscribe/clamp)";
}

// Here the context names a publisher. When several scopes publish the same dead channel, it is the
// first one recorded, and the channel gets one warning.
std::string dead(const std::string& context, const std::string& channel) {
    return context + ": kanal '" + channel + "' nikdo neodebira (mrtvy publish)";
}

// Takes no context, because the conflict belongs to the channel as a whole and not to one of its
// publishers.
std::string mixedFlows(const std::string& channel) {
    return "kanal '" + channel + "' ma nekonzistentni flow_type mezi publishery";
}

struct ChannelCase {
    const char* what;
    const char* source;
    Strings errors;
    Strings warnings;
};

TEST(ChannelCheck, FlowsSubscriptionsClampsHandlersAndDeadPublishes) {
    // In the first row the module is written first, yet the population is named as the first
    // publisher: scopes are recorded by kind, populations before modules. The last row shows the
    // same for a source, which comes before a module. Missing publishers are reported per use, so
    // two `subscribe` entries for x plus a clamp give three errors. A handler, a subscription, or
    // a mention inside a weight expression is each enough to keep a channel from being dead.
    const std::vector<ChannelCase> cases{
        {"publishers that disagree on the flow; the first publisher names the dead channel",
         "module m { publish spikes: signal; } population p { publish spikes: state; }",
         {mixedFlows("spikes")},
         {dead("population 'p'", "spikes")}},
        {"publishers that agree",
         "module m { publish s: event; } brain b { publish s: event; subscribe { s; } }",
         {},
         {}},
        {"a subscription and a clamp without a publisher, each reported, repeats included",
         "neuron lif { } module m { neurons { g: lif[1]; } subscribe { x; x; } clamp g to x; }",
         {dangling("module 'm'", "x"), dangling("module 'm'", "x"), dangling("module 'm' clamp", "x")},
         {}},
        {"every scope kind subscribes under its own context",
         "neuron lif { } source s { subscribe { a; } } population p { neurons { g: lif[1]; } clamp g to b; } "
         "circuit c { subscribe { c; } } brain r { subscribe { d; } }",
         {dangling("source 's'", "a"), dangling("population 'p' clamp", "b"), dangling("circuit 'c'", "c"),
          dangling("brain 'r'", "d")},
         {}},
        {"built-in handler events need no publisher; other events do",
         "module m { on fire { } on winner { } on ignition { } on reward { } }",
         {dangling("module 'm' on reward", "reward")},
         {}},
        {"an event declaration publishes its own name",
         "event reward when x > 1; module m { on reward { } }",
         {},
         {}},
        {"an event nobody handles or names is a dead publish",
         "event alarm when x > 1;",
         {},
         {dead("event 'alarm'", "alarm")}},
        {"a channel named only inside an expression is not dead",
         "neuron lif { } module m { neurons { g: lif[1]; } publish level: signal; connect g -> g { weight: "
         "level * 0.5; } }",
         {},
         {}},
        {"a channel published and used nowhere",
         "source s { publish a: signal; } module m { publish a: signal; }",
         {},
         {dead("source 's'", "a")}},
    };
    for (const ChannelCase& c : cases) {
        const AnalysisResult result = analyzeSource(c.source);
        EXPECT_EQ(result.errors, c.errors) << c.what;
        EXPECT_EQ(result.warnings, c.warnings) << c.what;
    }
}

// The channels are judged in the order each was first published, not in the order of their names, and
// the same on every run.
TEST(ChannelCheck, ChannelsComeInTheOrderFirstRecorded) {
    // Sources are recorded before populations and populations before modules. The source therefore
    // enters zeta, then alpha; the population adds only mid as a new channel. That gives zeta,
    // alpha, mid, which is neither alphabetical nor the order in the text, so a sorted or
    // text-ordered result would fail.
    const Program program = parseSource(R"(
        population p { publish alpha: state; publish zeta: state; publish mid: event; }
        source s { publish zeta: signal; publish alpha: signal; }
        module m { publish mid: signal; }
    )");
    // The program is parsed once and handed to a new analyzer for each run, so the later
    // comparisons test the analysis alone and would also notice a run that changed the program.
    const AnalysisResult first = SemanticAnalyzer(program, Runtime::RuntimeKind::Jorv).analyze();
    EXPECT_EQ(first.errors, (Strings{mixedFlows("zeta"), mixedFlows("alpha"), mixedFlows("mid")}));
    EXPECT_EQ(first.warnings, (Strings{dead("source 's'", "zeta"), dead("source 's'", "alpha"),
                                       dead("population 'p'", "mid")}));
    for (int run = 0; run < 3; ++run) {
        const AnalysisResult again = SemanticAnalyzer(program, Runtime::RuntimeKind::Jorv).analyze();
        EXPECT_EQ(again.errors, first.errors);
        EXPECT_EQ(again.warnings, first.warnings);
    }
}

TEST(CompetitionCheck, CompetesThenParticipants) {
    // Module, circuit, brain and network each contribute one instance, a to d, and all four are
    // valid participants. The instance inside construct Box is not, although its `use` has the
    // same form.
    const AnalysisResult result = analyzeSource(R"(
        neuron lif { }
        module Inner { neurons { h: lif[1]; } }
        construct Box { use module Inner as only_in_construct; }
        module m { use module Inner as a; }
        circuit r { use module Inner as b; }
        brain br { use module Inner as c; compete other; compete race; }
        network n { use module Inner as d; compete missing every 5 ticks; compete race; }
        competition race { participants { a; b; c; d; only_in_construct; ghost; } }
    )");
    const std::string race = "competition 'race': participant '";
    // Both `compete` errors precede the participant errors, and the network's comes before the
    // brain's despite the brain being written first. The two `compete race` entries resolve and
    // leave no trace.
    EXPECT_EQ(result.errors,
              (Strings{
                  "network 'n': 'compete missing' " + kDash + " neznama competition 'missing'",
                  "brain 'br': 'compete other' " + kDash + " neznama competition 'other'",
                  race + "only_in_construct' neni deklarovana instance (use ... as only_in_construct)",
                  race + "ghost' neni deklarovana instance (use ... as ghost)",
              }));
}

TEST(PlasticityCheck, RuleSymbolsAndLimits) {
    // The first rule uses each permitted kind of symbol: pre, post, weight, chemistry, the
    // published channel level, and reward, which counts as a channel because an event publishes
    // its own name.
    const AnalysisResult result = analyzeSource(R"(
        event reward when x > 1;
        source s { publish level: signal; }
        chemistry { dopamine: level = 0.5; }
        plasticity p {
            when pre.trace > 0 and reward { weight += level * post.trace * chemistry.dopamine; }
            when foo.bar { weight -= foo + clip(weight, eta); }
            limit weight between 0 and 1;
            limit eta between 0 and 1;
            limit pre between 0 and 1;
        }
    )");
    const std::string p = "plasticity 'p': ";
    const std::string allowed = "' (dovoleno: pre, post, weight, chemistry, kanaly)";
    // A dotted name is judged by its root, so foo.bar is reported as foo. The second foo comes
    // from the update, since every occurrence counts. Arguments of a call are searched, which
    // finds eta, while the function name clip is not treated as a symbol. The limit on eta has its
    // own error, after the symbol errors.
    EXPECT_EQ(result.errors, (Strings{
                                 p + "neznamy symbol 'foo" + allowed,
                                 p + "neznamy symbol 'foo" + allowed,
                                 p + "neznamy symbol 'eta" + allowed,
                                 p + "'limit eta' " + kDash + " omezovat lze jen weight/pre/post",
                             }));
}

TEST(ChemistryCheck, EveryReferenceNamesADeclaredNeuromodulator) {
    // The two chemistry blocks add up to one set of names: dopamine from the first and
    // acetylcholine from the second are both found. A further member such as `.level` after a
    // known name is accepted.
    const AnalysisResult result = analyzeSource(R"(
        chemistry { dopamine: level = 0.5; }
        chemistry { acetylcholine: level; }
        event e when chemistry.dopamine > 0.5 or chemistry.serotonin > 1 or chemistry > 0;
        neuron lif { fire when chemistry.acetylcholine.level > 0.2 and chemistry.dopamin > 0; }
    )");
    // The neuron's misspelling comes first although the event stands before it in the text. The
    // bare `chemistry` has no name to look up and gets a different message.
    EXPECT_EQ(result.errors, (Strings{
                                 "neznamy neuromodulator 'chemistry.dopamin'",
                                 "neznamy neuromodulator 'chemistry.serotonin'",
                                 "'chemistry' bez nazvu neuromodulatoru",
                             }));
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
