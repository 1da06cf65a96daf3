/*
 * Parses the complete corpus programs and checks the resulting declarations on three levels. One
 * test requires each file to parse, one requires each listed language feature to occur somewhere
 * in the corpus, and the rest pin selected fields of one program each. The last two kinds read
 * through program(), which fills a shared, read-only map on its first call, so the order of the
 * tests does not matter. The expected values mirror the corpus files, so editing a program there
 * may require a change here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "corpus.hpp"
#include "expr_text.hpp"
#include "parse_source.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::corpusText;
using Testing::exprText;
using Testing::kCorpusPrograms;
using Testing::parseSource;
using Testing::programFailure;

using Path = std::vector<std::string>;

// The parsed corpus by file name, parsed once; a program that fails to parse is left out, and the
// Parses test names its error.
const Program& program(const std::string& file) {
    // Initialised by whichever test calls first, after which the map is never changed. The
    // references handed out therefore stay valid until the process ends.
    static const std::map<std::string, Program> programs = [] {
        std::map<std::string, Program> parsed;
        for (std::string_view name : kCorpusPrograms) {
            const std::string text = corpusText(name);
            // programFailure reports success as the message "<no error>". A good program is parsed
            // a second time by parseSource to obtain the tree, since the first call yields only
            // the failure record.
            if (programFailure(text).message == "<no error>") {
                parsed.emplace(std::string(name), parseSource(text));
            }
        }
        return parsed;
    }();
    // A file that was left out, or a misspelt name, makes at() throw std::out_of_range, which
    // fails only the calling test.
    return programs.at(file);
}

// Reads the texts directly and not through program(), so a broken file shows its own parse message
// and the loop still goes on to the others.
TEST(Corpus, EveryProgramParses) {
    for (std::string_view file : kCorpusPrograms) {
        EXPECT_EQ(programFailure(corpusText(file)).message, "<no error>") << file;
    }
}

// Each grammar is exercised by at least one program of the corpus.
TEST(Corpus, TogetherTheProgramsUseEveryGrammar) {
    using Feature = std::function<bool(const Program&)>;
    // Turns a check on one module into a check on a whole program, true when at least one module
    // passes. The inner lambda copies `test`, because it is stored in the table and called after
    // this helper has returned.
    const auto anyModule = [](auto test) {
        return [test](const Program& p) { return std::any_of(p.modules.begin(), p.modules.end(), test); };
    };
    const auto anyNetwork = [](auto test) {
        return [test](const Program& p) { return std::any_of(p.networks.begin(), p.networks.end(), test); };
    };
    // Each row pairs a label for the failure message with a check that at least one corpus program
    // must pass. A new kind of declaration needs a row here and a program that uses it.
    const std::vector<std::pair<std::string, Feature>> features = {
        {"version pragma", [](const Program& p) { return p.version.has_value(); }},
        {"runtime pragma", [](const Program& p) { return p.runtime.has_value(); }},
        {"seed", [](const Program& p) { return p.seed.has_value(); }},
        {"requires",
         [](const Program& p) {
             // The requirement list also holds entries implied by other declarations, so a
             // non-empty list would prove nothing. Only entries whose feature is "requires" count
             // for this row.
             return std::any_of(p.requirements.begin(), p.requirements.end(),
                                [](const CapabilityRequirement& r) { return r.feature == "requires"; });
         }},
        {"neurons", [](const Program& p) { return !p.neurons.empty(); }},
        {"populations", [](const Program& p) { return !p.populations.empty(); }},
        {"circuits", [](const Program& p) { return !p.circuits.empty(); }},
        {"constructs", [](const Program& p) { return !p.constructs.empty(); }},
        {"controllers", [](const Program& p) { return !p.controllers.empty(); }},
        {"modules", [](const Program& p) { return !p.modules.empty(); }},
        {"networks", [](const Program& p) { return !p.networks.empty(); }},
        {"brains", [](const Program& p) { return !p.brains.empty(); }},
        {"plasticities", [](const Program& p) { return !p.plasticities.empty(); }},
        {"competitions", [](const Program& p) { return !p.competitions.empty(); }},
        {"sources", [](const Program& p) { return !p.sources.empty(); }},
        {"chemistries", [](const Program& p) { return !p.chemistries.empty(); }},
        {"events", [](const Program& p) { return !p.events.empty(); }},
        {"runtime constructs", [](const Program& p) { return !p.runtimeConstructs.empty(); }},
        {"stimuli", [](const Program& p) { return !p.stimuli.empty(); }},
        {"experiments", [](const Program& p) { return !p.experiments.empty(); }},
        {"module ignition", anyModule([](const ModuleDecl& m) { return !m.ignitions.empty(); })},
        {"module memory", anyModule([](const ModuleDecl& m) { return !m.memories.empty(); })},
        {"module focus", anyModule([](const ModuleDecl& m) { return !m.focuses.empty(); })},
        {"module polarize", anyModule([](const ModuleDecl& m) { return m.polarize.has_value(); })},
        {"module handlers", anyModule([](const ModuleDecl& m) { return !m.handlers.empty(); })},
        {"module decays", anyModule([](const ModuleDecl& m) { return !m.decays.empty(); })},
        {"module growth", anyModule([](const ModuleDecl& m) { return !m.growths.empty(); })},
        {"network bind and control", anyNetwork([](const NetworkDecl& n) {
             // Recognised by its parsed form, a one_to_one connect without a weight expression,
             // because binds and controls are stored in the same list as plain connects.
             return std::any_of(n.connects.begin(), n.connects.end(),
                                [](const ConnectDecl& c) { return c.pattern == "one_to_one" && !c.weight; });
         })},
        {"network polarization control",
         anyNetwork([](const NetworkDecl& n) { return !n.polarizationControls.empty(); })},
        {"network compete", anyNetwork([](const NetworkDecl& n) { return !n.competes.empty(); })},
        {"network output block", anyNetwork([](const NetworkDecl& n) {
             // Only an output with an inline word list counts; one that names just a vocabulary
             // file does not satisfy this row.
             return std::any_of(n.outputs.begin(), n.outputs.end(),
                                [](const OutputDecl& o) { return !o.vocab.empty(); });
         })},
        {"connection adapter", anyNetwork([](const NetworkDecl& n) {
             return std::any_of(n.connects.begin(), n.connects.end(),
                                [](const ConnectDecl& c) { return c.adapter.has_value(); });
         })},
        {"experiment sweep",
         [](const Program& p) {
             return std::any_of(p.experiments.begin(), p.experiments.end(),
                                [](const ExperimentDecl& e) { return e.sweep.has_value(); });
         }},
    };
    for (const auto& [name, feature] : features) {
        bool used = false;
        for (std::string_view file : kCorpusPrograms) {
            // Once a program has matched, the short circuit skips the lookup for the remaining
            // files. Until then a file that failed to parse makes program() throw, which ends this
            // test at that row.
            used = used || feature(program(std::string(file)));
        }
        EXPECT_TRUE(used) << name;
    }
}

TEST(Corpus, ReflexArc) {
    const Program& p = program("reflex_arc.quelna");
    EXPECT_EQ(p.version, "2.0");
    EXPECT_EQ(p.runtime, "jorv");
    EXPECT_EQ(p.seed, 7u);
    ASSERT_EQ(p.populations.size(), 2u);
    EXPECT_EQ(p.populations[1].groups.size(), 2u);
    const NetworkDecl& reflex = p.networks.at(0);
    ASSERT_EQ(reflex.connects.size(), 2u);
    // A dotted endpoint is stored as its separate parts, not as one string.
    EXPECT_EQ(reflex.connects[0].from, (Path{"s", "receptors"}));
    EXPECT_EQ(reflex.connects[0].pattern, "one_to_one");
    // The minus sign stays an operator applied to 0.3f; the parser does not fold it into a
    // negative literal.
    EXPECT_EQ(exprText(reflex.connects[1].weight), "(- 0.3f)");
    EXPECT_EQ(reflex.outputs.at(0).name, "withdraw");
}

TEST(Corpus, VisualCortex) {
    const Program& p = program("visual_cortex.quelna");
    const ModuleDecl& v1 = p.modules.at(0);
    EXPECT_EQ(v1.connects.at(0).pattern, "convolution");
    // Function arguments keep their own structure, so the negative lower bound is printed as a
    // nested "(- 0.2f)" inside the call.
    EXPECT_EQ(exprText(v1.connects.at(0).weight), "random((- 0.2f), 0.4f)");
    EXPECT_EQ(v1.connects.at(1).plasticity, "pair_stdp");
    const GrowthDecl& growth = v1.growths.at(0);
    EXPECT_TRUE(growth.adjacentLayersOnly && growth.sensoryProtected);
    EXPECT_EQ(growth.maxDegree, 24);
    EXPECT_EQ(p.plasticities.at(0).rules.size(), 2u);
    EXPECT_EQ(p.networks.at(0).growths.at(0).maxSynapses, 8192);
}

TEST(Corpus, WinnerTakeAll) {
    const Program& p = program("winner_take_all.quelna");
    EXPECT_EQ(p.competitions.at(0).participants, (std::vector<std::string>{"reach", "grasp", "withdraw"}));
    const ModuleDecl& channel = p.modules.at(0);
    EXPECT_EQ(channel.ignitions.at(0).window, 8);
    EXPECT_EQ(channel.focuses.at(0).mode, FocusMode::Poisson);
    EXPECT_EQ(channel.focuses.at(0).poissonRate, 25.0);
    EXPECT_EQ(channel.focuses.at(0).releaseAfter, 30);
    EXPECT_EQ(p.circuits.at(0).uses.size(), 3u);
    const NetworkDecl& network = p.networks.at(0);
    ASSERT_EQ(network.competes.size(), 2u);
    EXPECT_EQ(network.competes[0].everyTicks, 5);
    // The interval is optional, and leaving it out gives an empty value, not 0 or some default
    // number of ticks.
    EXPECT_FALSE(network.competes[1].everyTicks.has_value());
    const BrainDecl& brain = p.brains.at(0);
    EXPECT_EQ(brain.uses.at(0).level, UseLevel::Network);
    EXPECT_EQ(brain.subscribes, (std::vector<std::string>{"goal", "urgency"}));
    EXPECT_EQ(brain.growths.at(0).protectedGroups, (std::vector<std::string>{"motor"}));
}

TEST(Corpus, WorkingMemory) {
    const Program& p = program("working_memory.quelna");
    // Each entry of `chemistries` is itself a collection, so this counts the items inside the
    // first block, not the blocks.
    EXPECT_EQ(p.chemistries.at(0).size(), 2u);
    ASSERT_EQ(p.events.size(), 2u);
    EXPECT_EQ(exprText(p.events[0].condition), "(> dopamine 0.7f)");
    const ModuleDecl& store = p.modules.at(0);
    EXPECT_EQ(store.memories.size(), 2u);
    EXPECT_EQ(store.memories.at(1).capacity, 32);
    EXPECT_EQ(store.handlers.size(), 2u);
    EXPECT_EQ(store.handlers.at(0).event, "reward");
    EXPECT_EQ(store.clamps.at(0).channel, "cue");
    EXPECT_EQ(store.decays.at(0).target, (Path{"memory_units", "a"}));
    EXPECT_EQ(store.publishes.at(0).flow, FlowType::State);
    // The reference to chemistry.dopamine survives as a name inside the weight. The expression is
    // kept whole and not evaluated during parsing.
    EXPECT_EQ(exprText(store.connects.at(0).weight), "(* 0.15f chemistry.dopamine)");
}

TEST(Corpus, LanguageReadout) {
    const Program& p = program("language_readout.quelna");
    EXPECT_EQ(p.modules.at(0).groups.at(1).vocabFile, "words.txt");
    const NetworkDecl& speaker = p.networks.at(0);
    ASSERT_EQ(speaker.outputs.size(), 2u);
    EXPECT_EQ(speaker.outputs[0].type, "text");
    EXPECT_EQ(speaker.outputs[0].vocabFile, "words.txt");
    // This output lists its words inline and keeps their order, whereas the first one refers to a
    // vocabulary file.
    EXPECT_EQ(speaker.outputs[1].vocab, (std::vector<std::string>{"yes", "no", "unsure"}));
    EXPECT_EQ(speaker.outputs[1].loss, "cross_entropy");
}

TEST(Corpus, GatedRouter) {
    const Program& p = program("gated_router.quelna");
    const ConstructDecl& expert = p.constructs.at(0);
    EXPECT_EQ(expert.parameters.size(), 2u);
    EXPECT_EQ(expert.ports.size(), 2u);
    EXPECT_TRUE(expert.learningForbidden);
    const ControllerDecl& router = p.controllers.at(0);
    ASSERT_EQ(router.ports.size(), 4u);
    EXPECT_EQ(router.ports[0].width, 64);
    EXPECT_EQ(router.ports[1].controlKind, "select");
    EXPECT_EQ(router.ports[1].topK, 2);
    EXPECT_EQ(router.target, "expert_labels");
    EXPECT_EQ(router.targetDim, 4);
    // An index written as 0 is a real expression and must not be confused with a missing index,
    // which is null.
    EXPECT_EQ(exprText(router.exposes.at(1).index), "0");
    EXPECT_EQ(p.modules.at(0).polarize->dim, 16);
    const NetworkDecl& moe = p.networks.at(0);
    ASSERT_EQ(moe.uses.size(), 6u);
    EXPECT_EQ(moe.uses[0].arguments.size(), 2u);
    EXPECT_EQ(moe.uses[2].arguments.size(), 0u);
    EXPECT_EQ(moe.uses[4].level, UseLevel::Controller);
    // Two connects, one bind and two controls, in source order.
    ASSERT_EQ(moe.connects.size(), 5u);
    EXPECT_EQ(moe.connects[0].gate, (Path{"router", "scorer"}));
    // Index 3 is the first control, after the two connects and the bind. It becomes an ordinary
    // connect from the controller's group to the expert's, with the pattern "full".
    EXPECT_EQ(moe.connects[3].from, (Path{"router", "scorer"}));
    EXPECT_EQ(moe.connects[3].to, (Path{"e0", "readout"}));
    EXPECT_EQ(moe.connects[3].pattern, "full");
    EXPECT_EQ(exprText(moe.polarizationControls.at(0).amount), "0.25f");
}

TEST(Corpus, SensorFusion) {
    const Program& p = program("sensor_fusion.quelna");
    ASSERT_EQ(p.sources.size(), 3u);
    EXPECT_EQ(p.sources[0].kind, SourceKind::External);
    EXPECT_EQ(p.sources[2].kind, SourceKind::Internal);
    EXPECT_EQ(p.sources[1].publishes.at(1).flow, FlowType::Event);
    ASSERT_EQ(p.runtimeConstructs.size(), 4u);
    EXPECT_EQ(p.runtimeConstructs[2].kind, "oscillator");
    // Two explicit requirements, then the neuron's dynamics, then the blocks in source order.
    std::vector<std::string> capabilities;
    // Collects the names alone, so that one comparison covers both the order and the repeats.
    for (const CapabilityRequirement& requirement : p.requirements) {
        capabilities.push_back(requirement.capability);
    }
    // Repeats are kept: "multimodal" appears once as an explicit requirement and twice for blocks.
    // With two explicit entries and one for the dynamics in front, block 2 lands at index 2 + 1 +
    // 2 = 5, which is "oscillator", the kind checked above.
    EXPECT_EQ(capabilities, (std::vector<std::string>{"multimodal", "recorder", "event_driven", "multimodal",
                                                      "multimodal", "oscillator", "recorder"}));
    const BrainDecl& brain = p.brains.at(0);
    EXPECT_EQ(brain.uses.size(), 3u);
    EXPECT_EQ(brain.connects.at(1).delay, 1);
    EXPECT_EQ(brain.publishes.at(0).channel, "percept_out");
}

TEST(Corpus, LesionExperiment) {
    const Program& p = program("lesion_experiment.quelna");
    const StimulusDecl& tone = p.stimuli.at(0);
    ASSERT_EQ(tone.segments.size(), 3u);
    EXPECT_EQ(tone.segments[2].end, 1'000'000'000);
    const ExperimentDecl& e = p.experiments.at(0);
    EXPECT_EQ(e.stimulus, "tone_block");
    EXPECT_EQ(e.forkAt, 150'000'000);
    EXPECT_EQ(e.trials, 40);
    ASSERT_EQ(e.branches.size(), 3u);
    const InterventionDecl& scale = e.branches[1].interventions.at(1);
    // An intervention argument remains one dotted string, unlike connect endpoints, which are
    // split into parts.
    EXPECT_EQ(scale.arguments, (std::vector<std::string>{"th.reticular.weight"}));
    EXPECT_EQ(scale.value, 0.5);
    EXPECT_EQ(scale.start, 200'000'000);
    EXPECT_EQ(scale.end, 400'000'000);
    EXPECT_EQ(e.controls.at(1).tolerance, 0.1);
    // The lines below dereference the optional, which is undefined when it is empty, so the test
    // has to stop here in that case.
    ASSERT_TRUE(e.sweep.has_value());
    EXPECT_EQ(e.sweep->seeds, 5);
    // Hexadecimal literals fix the exact bits, since EXPECT_EQ on doubles allows no tolerance. The
    // second value is the double nearest 0.3; the next one up, which 0.1 + 0.2 gives, would fail.
    EXPECT_EQ(e.sweep->axes.at(0).values, (std::vector<double>{0x1.999999999999ap-4, 0x1.3333333333333p-2,
                                                               0x1.0000000000000p-1, 0x1.6666666666666p-1}));
    // These are whole numbers that a double holds exactly, so decimal literals are precise enough.
    EXPECT_EQ(e.sweep->axes.at(1).values, (std::vector<double>{1e6, 2e6, 4e6}));
}

TEST(Corpus, AdapterFinetune) {
    const Program& p = program("adapter_finetune.quelna");
    const ConnectDecl& projection = p.networks.at(0).connects.at(0);
    EXPECT_EQ(projection.synapse, "delay_line");
    ASSERT_TRUE(projection.adapter.has_value());
    EXPECT_EQ(projection.adapter->name, "task_adapter");
    EXPECT_EQ(projection.adapter->rank, 4);
    EXPECT_EQ(projection.adapter->alpha, 8.0);
    // The neuron's dynamics, its clearance_modulator and three blocks each imply one more.
    EXPECT_EQ(p.requirements.size(), 6u);
    EXPECT_EQ(p.populations.at(1).learnings.at(0).rule, "eligibility");
}

TEST(Corpus, PlaceCells) {
    const Program& p = program("place_cells.quelna");
    EXPECT_EQ(p.seed, 31337u);
    EXPECT_EQ(p.constructs.at(0).groups.at(0).countParameter, "cells");
    EXPECT_EQ(p.constructs.at(0).connects.at(0).pattern, "chain");
    const CircuitDecl& hippocampus = p.circuits.at(0);
    // The second use refers to a construct, and its arguments stay in written order, so at(1)
    // below is the second one passed.
    EXPECT_EQ(hippocampus.uses.at(1).level, UseLevel::Construct);
    EXPECT_EQ(exprText(hippocampus.uses.at(1).arguments.at(1).value), "0.35f");
    EXPECT_EQ(hippocampus.clamps.at(0).target, (Path{"ec", "grid"}));
    const GrowthDecl& growth = p.populations.at(0).growths.at(0);
    EXPECT_EQ(growth.protectedGroups, (std::vector<std::string>{"grid"}));
    EXPECT_TRUE(growth.sensoryProtected);
    // value() throws if the experiment has no sweep, which fails the test. It returns a reference
    // into the shared program, so nothing is copied.
    const SweepDecl& sweep = p.experiments.at(0).sweep.value();
    EXPECT_EQ(sweep.axes.at(0).values.size(), 8u);
    // This is the largest double below 0.5, one step short of it. Writing 0.5 here would fail, so
    // any change to how the axis values are computed or rounded shows up in this line.
    EXPECT_EQ(sweep.axes.at(0).values[3], 0x1.fffffffffffffp-2);
    EXPECT_EQ(sweep.axes.at(1).values, (std::vector<double>{1e8, 1.25e8, 1.5e8}));
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
