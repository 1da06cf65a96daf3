// A medium recurrent network drawn at random, pinned at every stage of its set-up: the topology bit
// for bit (the builder's draws for kept pairs and weights, in their order), the definition fingerprint,
// and the runtime's checkpoint as lowered and after a few windows. Any change to how the network is
// parsed, built, lowered or hashed that moves a single bit shows up here.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "declaration/lexer.hpp"
#include "jorv_artifact/artifact_runtime.hpp"
#include "jorv_artifact/definition_fingerprint.hpp"
#include "language/parser.hpp"
#include "language/semantic_analyzer.hpp"
#include "language/topology_builder.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "runtime/runtime_kind.hpp"
#include "support/topology_dump.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// Five groups of 200 in a ring of random connections (about 20 of each source's 200 candidate targets
// kept), drawn weights of both signs, two synapse types, one learning connection and one fixed-weight
// connection beside them; cells fire by chance and from a drive.
constexpr const char* kRandomRing = R"(
quelna "2.0";
seed 2468;
neuron lif { tau_m = 20 ms; refractory = 2 ms; threshold = 0.3; stochastic_scale = 0.5; hazard = 40; }
synapse exc { delay = 1 ms; }
synapse inh { delay = 2 ms; polarity = inhibitory; }
plasticity stdp { rule = stdp; tau_pre = 10 ms; a_plus = 0.02; }
population ring {
  neurons { a: lif[200]; b: lif[200]; c: lif[200]; d: lif[200]; i: lif[200]; }
  connect a -> b { pattern: random; weight: random(0.05, 0.25); delay: 1000000; synapse: exc; }
  connect b -> c { pattern: random; weight: random(0.3); delay: 1000000; synapse: exc; plasticity: stdp; }
  connect c -> d { pattern: random; weight: random(0.05, 0.25); delay: 1000000; synapse: exc; }
  connect d -> i { pattern: random; weight: random(0.05, 0.25); delay: 1000000; synapse: exc; }
  connect i -> a { pattern: random; weight: random(-0.5, -0.1); delay: 2000000; synapse: inh; }
  connect a -> i { pattern: one_to_one; weight: 0.4; delay: 3000000; }
}
network net { use population ring as pop; }
)";

Quelna::RuntimeTopology compile(std::string source) {
    const Quelna::Program program = Quelna::Parser(Quelna::Lexer(std::move(source)).tokenize()).parseProgram();
    const Quelna::AnalysisResult analysis =
        Quelna::SemanticAnalyzer(program, Runtime::RuntimeKind::Jorv).analyze();
    EXPECT_TRUE(analysis.errors.empty()) << analysis.errors.front();
    Quelna::TopologyBuilder builder(program, static_cast<std::uint32_t>(program.seed.value_or(0)), {});
    std::vector<std::string> warnings;
    Quelna::RuntimeTopology topology = builder.buildNetwork("net", warnings);
    EXPECT_TRUE(warnings.empty());
    return topology;
}

std::uint64_t hashOf(const Jorv::Blob& bytes) {
    return stableHash64(std::span<const std::uint8_t>(bytes));
}

TEST(RandomNetworkGolden, EveryStageOfTheSetUpIsPinned) {
    const Quelna::RuntimeTopology topology = compile(kRandomRing);
    EXPECT_EQ(topology.neurons.size(), 1000u);
    EXPECT_EQ(topology.edges.size(), 20350u);
    EXPECT_EQ(stableHash64(Testing::topologyDump(topology)), 0x85eb540b77383457ULL)
        << std::hex << stableHash64(Testing::topologyDump(topology));
    EXPECT_EQ(definitionFingerprint(topology), 0xfdbd566ed684086dULL) << std::hex << definitionFingerprint(topology);

    const std::unique_ptr<JorvArtifactRuntime> artifact =
        buildArtifactRuntime(topology, 11, 200 * kMs, {}, nullptr);
    Jorv::JorvRuntime& runtime = *artifact->runtime;
    const Jorv::Blob lowered = runtime.saveCheckpoint();
    EXPECT_EQ(hashOf(lowered), 0x3969abadba8b99dcULL) << std::hex << hashOf(lowered);
    std::vector<Jorv::NodeId> drivenCells(50);
    std::iota(drivenCells.begin(), drivenCells.end(), Jorv::NodeId{0});
    const std::vector<float> drive(drivenCells.size(), 3.0F);
    runtime.applyPopulationInput(drivenCells, 0, drive, kMs, 1.0);
    runtime.advance(40 * kMs);
    EXPECT_EQ(runtime.fireLog().size(), 1012u);
    const Jorv::Blob advanced = runtime.saveCheckpoint();
    EXPECT_EQ(hashOf(advanced), 0x62e83f69dedef825ULL) << std::hex << hashOf(advanced);
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
