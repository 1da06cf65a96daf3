/*
 * Checks how a declaration and a JSON configuration become one JorvEngineDefinition with seed,
 * horizon, backend choice, port bindings, connection mapping and capability mask. Most tests
 * change a minimal valid configuration and pass it through the load helper, which supplies the
 * engine and, unless told otherwise, a system without connections. The source gives fixed neuron
 * indices, so bindings can be compared as plain index lists. Faults in the binding rules raise
 * std::invalid_argument with an exact message, while malformed JSON and some wrong value types
 * surface as exceptions of the JSON library.
 */
#include "jorv_artifact/jorv_definition_loader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "declaration/lexer.hpp"
#include "jorv_artifact/lowered_source.hpp"
#include "language/parser.hpp"
#include "language/semantic_analyzer.hpp"
#include "support/error_text.hpp"
#include "support/scratch_directory.hpp"
#include "support/spec_builder.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::errorOf;
using nlohmann::json;
using Testing::SpecBuilder;

// Neurons: pop.a[0..1] are 0-1, pop.b[0..2] are 2-4, popx.c[0] is 5.
constexpr const char* kSource = R"(
neuron lif { }
population p { neurons { a: lif[2]; b: lif[3]; } connect a -> b { pattern: full; weight: 0.5; delay: 1000000; } }
population q { neurons { c: lif[1]; } }
network net { use population p as pop; use population q as popx; }
)";

// Only the schema and the network have no default, so this is the smallest configuration that
// loads.
const json kMinimal = {{"schema", "quelna-jorv-engine-v1"}, {"network", "net"}};

// cortex feeds two sinks from "state" and one from "counts"; "spare" is configured but never connected.
SystemSpec cortexSystem() {
    SpecBuilder builder("cortex_system");
    // The port "state" has two connections, which lets a test tell a mapping per connection from a
    // mapping per port.
    builder.engine("cortex", EngineKind::Jorv)
        .input("drive", {2})
        .output("state", {5})
        .output("counts", {2})
        .engine("first")
        .input("state", {5})
        .engine("second")
        .input("state", {5})
        .input("counts", {2})
        .connect("one", {"cortex", "state"}, {"first", "state"})
        .connect("two", {"cortex", "state"}, {"second", "state"})
        .connect("three", {"cortex", "counts"}, {"second", "counts"});
    return builder.build();
}

// The declaration is stored at index 0 and the configuration at index 1, and a later test replaces
// the bytes at index 1 directly. The directory matters to the vocabulary test, which needs the
// declaration to lie beside a real file.
VerifiedEngineArtifacts artifactsOf(const std::string& source, const json& config,
                                    const std::filesystem::path& directory = "/artifacts") {
    VerifiedEngineArtifacts entry{"cortex", "config", {}};
    const std::string text = config.dump();
    entry.artifacts.push_back(VerifiedArtifact{"declaration", directory / "cortex.quelna", "",
                                               Platform::FileBytes(source.begin(), source.end())});
    entry.artifacts.push_back(VerifiedArtifact{"configuration", directory / "cortex.json", "",
                                               Platform::FileBytes(text.begin(), text.end())});
    return entry;
}

// The id must equal the engine name in artifactsOf and in cortexSystem, since artifacts and
// connections are matched to the engine by it.
EngineSpec cortexEngine() {
    EngineSpec engine;
    engine.id = "cortex";
    engine.kind = EngineKind::Jorv;
    return engine;
}

// The default system has no connections, so no output binding is demanded. Tests that need that
// rule pass cortexSystem instead.
JorvEngineDefinition load(const json& config, const std::string& source = kSource,
                          const SystemSpec& spec = SystemSpec{}) {
    return loadJorvDefinition(spec, cortexEngine(), artifactsOf(source, config));
}

// Takes the configuration by value, so the shared constant stays unchanged. Members of the same
// name are replaced whole and not merged: a new "inputs" object drops the old one.
json with(json config, const json& members) {
    config.update(members);
    return config;
}

// The six neurons are the 2 + 3 + 1 cells of the source. The mask 0x16 is the base that a topology
// without special declarations gets, made of the bits 0x2, 0x4 and 0x10.
TEST(JorvDefinition, AMinimalConfigurationTakesEveryDefault) {
    const JorvEngineDefinition definition = load(kMinimal);
    EXPECT_EQ(definition.engine, "cortex");
    EXPECT_EQ(definition.seed, 1U);
    EXPECT_EQ(definition.horizonNs, 1000000000);
    EXPECT_EQ(definition.backend, BackendSelection::Cpu);
    EXPECT_TRUE(definition.cpuFallback);
    EXPECT_TRUE(definition.inputs.empty());
    EXPECT_TRUE(definition.outputs.empty());
    EXPECT_EQ(definition.mapping, RuntimeMapping{});
    EXPECT_EQ(definition.topology.neurons.size(), 6U);
    EXPECT_EQ(definition.capabilities, 0x16U);
}

TEST(JorvDefinition, CombinesBackendFallbackAndFinalization) {
    struct Case {
        json members;
        BackendSelection backend;
        bool fallback;
    };
    // The compact finalization is no separate setting in the result: it turns Auto into
    // AutoCompact and Cuda into CudaCompact, while canonical leaves the selection as it is. The
    // fallback stays true unless the configuration says otherwise.
    const std::vector<Case> cases{
        {{{"backend", "cpu"}}, BackendSelection::Cpu, true},
        {{{"backend", "cuda"}, {"cpu_fallback", false}}, BackendSelection::Cuda, false},
        {{{"backend", "auto"}, {"resident_finalization", "canonical"}}, BackendSelection::Auto, true},
        {{{"backend", "auto"}, {"resident_finalization", "compact"}}, BackendSelection::AutoCompact, true},
        {{{"backend", "cuda"}, {"resident_finalization", "compact"}}, BackendSelection::CudaCompact, true},
    };
    for (const Case& c : cases) {
        const JorvEngineDefinition definition = load(with(kMinimal, c.members));
        EXPECT_EQ(definition.backend, c.backend) << c.members.dump();
        EXPECT_EQ(definition.cpuFallback, c.fallback) << c.members.dump();
    }
}

TEST(JorvDefinition, TakesSeedAndHorizonOnlyAsWholeNumbersInRange) {
    // This is 2^64 - 1, the largest seed. It must be read as an unsigned integer, since a detour
    // through double would round it up to 2^64.
    EXPECT_EQ(load(with(kMinimal, {{"seed", 18446744073709551615ULL}})).seed, 18446744073709551615ULL);
    // A floating-point number is accepted if it is whole, so 1e9 is the same horizon as
    // 1000000000.
    EXPECT_EQ(load(with(kMinimal, {{"seed", 7.0}, {"horizon_ns", 1e9}})).horizonNs, 1000000000);
    EXPECT_EQ(load(with(kMinimal, {{"horizon_ns", 9223372036854775807LL}})).horizonNs, 9223372036854775807LL);
    // The two large floating values are exactly 2^64 for the seed and 2^63 for the horizon, each
    // one step beyond its integer type, so converting them without a range check would be
    // undefined. Strings and booleans are refused as well, and a valid horizon does not excuse a
    // zero seed.
    const std::vector<json> faults{
        {{"seed", 0}},
        {{"seed", 0}, {"horizon_ns", 5}},
        {{"seed", -1}},
        {{"seed", 1.5}},
        {{"seed", 1.8446744073709552e19}},
        {{"seed", "7"}},
        {{"horizon_ns", 0}},
        {{"horizon_ns", -5}},
        {{"horizon_ns", 1e30}},
        {{"horizon_ns", 9.223372036854776e18}},
        {{"horizon_ns", true}},
    };
    for (const json& fault : faults) {
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { load(with(kMinimal, fault)); }),
                  "JORV seed and horizon must be positive")
            << fault.dump();
    }
}

// An input is either a list of channel names or a population with delay and gain, and the binding
// fills only one of channels and nodes. Input names get the prefix "port:" in the mapping, and the
// bindings are stored under that prefixed name.
TEST(JorvDefinition, BindsChannelAndPopulationInputs) {
    // The member "x" is unknown to the loader and is ignored. A single string counts as a list of
    // one channel, and a channel named twice stays in the list twice.
    const json config =
        with(kMinimal, {{"inputs",
                         {{"drive", {{"population", "pop.a"}, {"delay_ns", 2e6}, {"gain", 0.5}, {"x", 1}}},
                          {"touch", "left"},
                          {"twice", {"left", "left"}}}}});
    const JorvEngineDefinition definition = load(config);
    EXPECT_EQ(definition.mapping.inputs,
              (std::map<std::string, std::string>{
                  {"drive", "port:drive"}, {"touch", "port:touch"}, {"twice", "port:twice"}}));
    const InputBinding& drive = definition.inputs.at("port:drive");
    EXPECT_TRUE(drive.channels.empty());
    // The group pop.a resolves to the indices 0 and 1, its place in the lowered neuron list.
    EXPECT_EQ(drive.nodes, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(drive.delayNs, 2000000);
    EXPECT_EQ(drive.gain, 0.5);
    const InputBinding& touch = definition.inputs.at("port:touch");
    EXPECT_EQ(touch.channels, std::vector<std::string>{"left"});
    EXPECT_TRUE(touch.nodes.empty());
    EXPECT_EQ(touch.delayNs, 0);
    EXPECT_EQ(touch.gain, 1.0);
    EXPECT_EQ(definition.inputs.at("port:twice").channels, (std::vector<std::string>{"left", "left"}));
}

TEST(JorvDefinition, BindsOutputsAndMapsEachConnectionOfTheEngine) {
    // The populations of "state" overlap, as pop already contains pop.a, yet each index appears
    // once in the result. Selecting pop must not catch popx, although the names share their first
    // letters, so neuron 5 belongs to "spare" alone.
    const json config = with(kMinimal, {{"outputs",
                                         {{"state", {"pop", "pop.a"}},
                                          {"counts", {{"population", "pop.a"}, {"readout", "spike_count"}}},
                                          {"spare", "popx"}}}});
    const JorvEngineDefinition definition = load(config, kSource, cortexSystem());
    // A missing port makes at() throw, so an absent binding fails the test and is not silently
    // created.
    const auto expectOutput = [&](const std::string& port, const std::vector<std::uint64_t>& nodes,
                                  OutputReadout readout) {
        EXPECT_EQ(definition.outputs.at(port).nodes, nodes) << port;
        EXPECT_EQ(definition.outputs.at(port).readout, readout) << port;
    };
    expectOutput("state", {0, 1, 2, 3, 4}, OutputReadout::Membrane);
    expectOutput("counts", {0, 1}, OutputReadout::SpikeCount);
    expectOutput("spare", {5}, OutputReadout::Membrane);
    // The entries follow the order of the connections and not of the ports. "spare" has a binding
    // but no entry, because no connection uses it.
    EXPECT_EQ(definition.mapping.outputs,
              (std::vector<RegionBinding>{
                  {"state", "state", "one"}, {"state", "state", "two"}, {"counts", "counts", "three"}}));
    EXPECT_EQ(definition.mapping.timeMapping, RuntimeTimeMapping{});
}

// Each row holds one fault. The connected system demands bindings for "state" and "counts", which
// most rows lack, so getting the row's own message also shows that the check for unbound connected
// outputs comes after the other checks.
TEST(JorvDefinition, RefusesEachFaultOfTheConfigurationWithItsMessage) {
    struct Fault {
        json config;
        std::string message;
    };
    // These two helpers put the value under a single port, "drive" for inputs and "state" for
    // outputs.
    auto input = [](const json& value) { return with(kMinimal, {{"inputs", {{"drive", value}}}}); };
    auto output = [](const json& value) { return with(kMinimal, {{"outputs", {{"state", value}}}}); };
    // A missing schema is reported like a wrong one. The row with compact finalization names no
    // backend and fails because the default is the CPU. An input population that cannot be found
    // raises the same text as an output population, and "po" fails because a mere prefix of a name
    // is no match. The last row has no fault in its own members: it fails only because "state",
    // the first connected port, has no binding.
    const std::vector<Fault> faults{
        {with(kMinimal, {{"schema", "quelna-jorv-engine-v2"}}),
         "unsupported JORV artifact configuration schema"},
        {json{{"network", "net"}}, "unsupported JORV artifact configuration schema"},
        {with(kMinimal, {{"backend", "gpu"}}), "JORV backend must be 'cpu', 'cuda', or 'auto'"},
        {with(kMinimal, {{"resident_finalization", "compact"}, {"cpu_fallback", false}}),
         "compact resident_finalization requires backend 'cuda' or 'auto'"},
        {with(kMinimal, {{"backend", "auto"}, {"resident_finalization", "eager"}}),
         "JORV resident_finalization must be 'canonical' or 'compact'"},
        {input(3), "JORV input binding must be channels or a population object"},
        {input(json::array()), "JORV input binding is empty"},
        {input({{"gain", 2}}), "JORV population input needs a population"},
        {input({{"population", "pop.z"}}), "JORV output population is unresolved: pop.z"},
        {input({{"population", "pop"}, {"delay_ns", -1}}), "JORV population input has invalid delay or gain"},
        {input({{"population", "pop"}, {"delay_ns", 1e30}}),
         "JORV population input has invalid delay or gain"},
        {input({{"population", "pop"}, {"delay_ns", 0.5}}),
         "JORV population input has invalid delay or gain"},
        {input({{"population", "pop"}, {"delay_ns", "1"}}),
         "JORV population input has invalid delay or gain"},
        {output({{"readout", "membrane"}}), "JORV output object needs a population"},
        {output({{"population", "pop"}, {"readout", "rate"}}),
         "JORV output readout must be 'membrane' or 'spike_count'"},
        {output(4), "JORV output population must be a string or string array"},
        {output({{"population", 4}}), "JORV output population must be a string or string array"},
        {output(json::array()), "JORV output population array is empty"},
        {output("po"), "JORV output population is unresolved: po"},
        {kMinimal, "connected JORV output lacks a population binding: state"},
    };
    for (const Fault& fault : faults) {
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { load(fault.config, kSource, cortexSystem()); }),
                  fault.message)
            << fault.config.dump();
    }
    // The JSON library's own errors: a missing network, wrong value types, comments and broken syntax.
    json noNetwork = kMinimal;
    // Works on a copy, since erasing the member changes the object.
    noNetwork.erase("network");
    EXPECT_THROW(load(noNetwork), json::out_of_range);
    EXPECT_THROW(load(with(kMinimal, {{"cpu_fallback", "no"}})), json::type_error);
    // Braces around a string and a number make a JSON array, so this is a channel list whose
    // second element is no string. The following call does the same with populations.
    EXPECT_THROW(load(input({"left", 1})), json::type_error);
    EXPECT_THROW(load(output({"pop", 1})), json::type_error);
    // A gain of the wrong type fails inside the JSON library, unlike a delay given as text, which
    // gets the loader's own message.
    EXPECT_THROW(load(input({{"population", "pop"}, {"gain", "2"}})), json::type_error);
    for (const std::string text :
         {"{", "// note\n{\"schema\": \"quelna-jorv-engine-v1\", \"network\": \"net\"}"}) {
        VerifiedEngineArtifacts entry = artifactsOf(kSource, kMinimal);
        // The bytes are replaced directly because dump() writes well-formed JSON and so could not
        // produce a broken or commented text.
        entry.artifacts[1].bytes = Platform::FileBytes(text.begin(), text.end());
        EXPECT_THROW(loadJorvDefinition({}, cortexEngine(), entry), json::parse_error);
    }
}

TEST(JorvDefinition, NeedsBothComponentsAndReportsOnlyTheFirstSemanticFinding) {
    // Both rounds remove one component from an otherwise complete entry, so the message must name
    // the role that is gone.
    for (const std::string role : {"declaration", "configuration"}) {
        VerifiedEngineArtifacts entry = artifactsOf(kSource, kMinimal);
        std::erase_if(entry.artifacts, [&](const VerifiedArtifact& a) { return a.role == role; });
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { loadJorvDefinition({}, cortexEngine(), entry); }),
                  "JORV artifact is missing component role '" + role + "'");
    }
    // Both groups use a neuron type that is not declared, which gives the analyzer at least two
    // findings.
    const std::string faulty =
        "population p { neurons { a: nosuch[2]; b: unknown[1]; } }\nnetwork net { use population p as pop; "
        "}\n";
    const Quelna::Program program = Quelna::Parser(Quelna::Lexer(faulty).tokenize()).parseProgram();
    const Quelna::AnalysisResult analysis =
        Quelna::SemanticAnalyzer(program, Runtime::RuntimeKind::Jorv).analyze();
    // With fewer than two findings the comparison below could not show that the later ones are
    // left out.
    ASSERT_GE(analysis.errors.size(), 2U);
    // The expected text is built from the analyzer's own first finding, so a change in its wording
    // does not break this test. The comparison is exact, which rules out further findings after
    // the first.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { load(kMinimal, faulty); }),
              "JORV declaration semantic validation failed: " + analysis.errors.front());
}

TEST(JorvDefinition, RefusesVocabularyFilesBeforeAnyIsRead) {
    Core::Testing::ScratchDirectory scratch;
    // The stream is a temporary that closes at the end of this statement, so the words are on disk
    // before a declaration refers to them.
    std::ofstream(scratch.path() / "words.txt") << "alpha\nbeta\n";
    const std::string populationMessage =
        "JORV artifact declarations must not read an unverified vocab_file; use a fixed count or a "
        "manifest-bound vocabulary";
    // One source for each kind of declaration that can hold a neuron group: population, module,
    // construct and controller. A check that looked at populations alone would let the other three
    // through.
    const std::vector<std::string> groups{
        "neuron lif { }\npopulation p { neurons { w: lif[FILE]; } }\nnetwork net { use population p as pop; "
        "}\n",
        "neuron lif { }\nmodule m { neurons { w: lif[FILE]; } }\nnetwork net { use module m as mod; }\n",
        "neuron lif { }\nconstruct c { neurons { w: lif[FILE]; } }\nnetwork net { use construct c as con; "
        "}\n",
        "neuron lif { }\ncontroller k { neurons { w: lif[FILE]; } }\nnetwork net { use controller k as ctl; "
        "}\n",
    };
    // One file exists and the other does not, yet the message must be the same. If the file were
    // opened first, the missing one would give a different error.
    for (const std::string file : {"words.txt", "missing.txt"}) {
        // Each source is copied because the placeholder is replaced in it; the list is used again
        // for the second file name.
        for (std::string source : groups) {
            // Turns lif[FILE] into, for example, lif[vocab_file "words.txt"]; the 4 is the length
            // of the placeholder.
            source.replace(source.find("FILE"), 4, "vocab_file \"" + file + "\"");
            VerifiedEngineArtifacts entry = artifactsOf(source, kMinimal, scratch.path());
            EXPECT_EQ(errorOf<std::invalid_argument>([&] { loadJorvDefinition({}, cortexEngine(), entry); }),
                      populationMessage)
                << source;
        }
        // The 25 characters replaced are exactly the statement "use population q as popx;", which
        // is put back with an output declaration after it. An output's vocabulary is named in
        // another place of the language and has its own message.
        const std::string outputSource = std::string(kSource).replace(
            std::string(kSource).find("use population q as popx;"), 25,
            "use population q as popx; output text from pop.b as words { vocab_file: \"" + file + "\"; }");
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { load(kMinimal, outputSource); }),
                  "JORV artifact declarations must not read an unverified output vocab_file; inline the "
                  "vocabulary or bind it in the artifact manifest")
            << outputSource;
    }
}

// The mask starts from 0x16, and declarations only add bits to it. An oscillator, for example,
// gives 0x16 | 0x8 = 0x1E.
TEST(JorvDefinition, CapabilitiesFollowTheDeclarationKinds) {
    struct Case {
        std::string declarations;
        std::uint64_t added;
    };
    // Homeostasis and a clearance modulator inside a neuron type share the bit 0x800000, so the
    // mask does not tell which of them is present. A synapse adds nothing.
    const std::vector<Case> cases{
        {"recorder rec { sample_every = 5 ms; features { spike_bin; } }\n", 0x1000},
        {"oscillator theta { frequency = 8; }\n", 0x8},
        {"modality touch { target = pop.a; }\n", 0x800},
        {"homeostasis h { cap = 2; }\n", 0x800000},
        {"neuron exc { tau_m = 20 ms; clearance_modulator { pulse = 0.5; tau = 5 ms; } }\n", 0x800000},
        {"synapse fast { delay = 2 ms; }\n", 0},
    };
    // The extra declaration is put in front of the common source, which by itself yields only the
    // base mask.
    for (const Case& c : cases) {
        EXPECT_EQ(jorvCapabilityMask(Core::Testing::lowerSource(c.declarations + kSource)), 0x16U | c.added)
            << c.declarations;
    }
    // Built by hand, as the mask depends on the kind of a construct and not on its fields. The six
    // kinds together add four bits, for a result of 0xC00436, so this check proves the union but
    // not which kind sets which bit.
    Quelna::RuntimeTopology topology;
    for (const std::string kind :
         {"route", "loop", "availability", "plasticity", "prediction", "workspace"}) {
        topology.runtimeConstructs.push_back(Quelna::RuntimeConfigBlock{kind, "x", {}, 1});
    }
    EXPECT_EQ(jorvCapabilityMask(topology), 0x16U | 0x400000U | 0x800000U | 0x20U | 0x400U);
    // A clearance modulator nested deeper still counts.
    topology = {};
    // The topology was reset before this step, as the constructs above had already set 0x800000
    // and would hide a modulator that was not found. Here it sits one level below "outer", so
    // looking only at the direct fields of the neuron type would miss it.
    topology.neuronConfigs.push_back(Quelna::RuntimeConfigBlock{
        "neuron",
        "n",
        {Quelna::RuntimeConfigField{
            "outer", {}, {Quelna::RuntimeConfigField{"clearance_modulator", {}, {}, 1}}, 1}},
        1});
    EXPECT_EQ(jorvCapabilityMask(topology), 0x16U | 0x800000U);
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
