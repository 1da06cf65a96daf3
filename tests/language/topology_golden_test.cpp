#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corpus.hpp"
#include "lower_source.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Orchestration::stableHash64;
using Testing::corpusText;
using Testing::kCorpusPrograms;
using Testing::Lowered;
using Testing::parseSource;

// Every neuron and edge of a topology as one text, floats in hexadecimal so that a single changed bit
// of a weight changes the text.
std::string dumpOf(const RuntimeTopology& topology) {
    std::string dump;
    char line[512];
    for (const TopologyNeuron& n : topology.neurons) {
        std::snprintf(line, sizeof line, "%s %s %a %a %a %d %a %a %a %d %a %a %a %d\n", n.type.c_str(),
                      n.name.c_str(), n.leak, n.bias, n.gain, n.unit, n.alpha, n.eta, n.mu, n.stochastic,
                      n.threshold, n.inverseTemp, n.activation, n.hidden);
        dump += line;
    }
    for (const TopologyEdge& e : topology.edges) {
        std::snprintf(line, sizeof line, "%d %d %a %d %s %d %d %a %d %d %s %a %s %s\n", e.source, e.target,
                      e.weight, e.delay, topology.edgeText(e.plasticity).c_str(), e.weightModulator,
                      e.learningKind, e.learningRate, e.learningModulator, e.gate,
                      topology.edgeText(e.owner).c_str(), static_cast<double>(e.adapterScale),
                      topology.edgeText(e.adapter).c_str(), topology.edgeText(e.synapse).c_str());
        dump += line;
    }
    return dump;
}

Lowered lowerCorpus(std::string_view file, const std::string& network) {
    const Program program = parseSource(corpusText(file));
    TopologyBuilder builder(program, static_cast<std::uint32_t>(program.seed.value_or(0)),
                            QUELNA_SOURCE_DIR "/tests/language/corpus");
    Lowered lowered;
    lowered.topology = builder.buildNetwork(network, lowered.warnings);
    return lowered;
}

TEST(TopologyGolden, DumpHashesAreStableAcrossRuns) {
    struct Case {
        std::string_view file;
        std::string network;
        std::size_t neurons;
        std::size_t edges;
        std::uint64_t hash;
    };
    const Case cases[] = {
        {"visual_cortex.quelna", "ventral_stream", 160, 1239, 0x3e85d123fe162ef0ULL},
        {"gated_router.quelna", "moe", 242, 5874, 0xc1dd34947a3e62cbULL},
        {"adapter_finetune.quelna", "finetune", 110, 1384, 0x9437c952375a04b5ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Lowered first = lowerCorpus(c.file, c.network);
        const std::string dump = dumpOf(first.topology);
        EXPECT_EQ(dumpOf(lowerCorpus(c.file, c.network).topology), dump);
        EXPECT_EQ(first.topology.neurons.size(), c.neurons);
        EXPECT_EQ(first.topology.edges.size(), c.edges);
        EXPECT_EQ(stableHash64(dump), c.hash) << std::hex << stableHash64(dump);
    }
}

TEST(TopologyGolden, EveryCorpusNetworkLowers) {
    for (std::string_view file : kCorpusPrograms) {
        SCOPED_TRACE(file);
        const Program program = parseSource(corpusText(file));
        for (const NetworkDecl& network : program.networks) {
            TopologyBuilder builder(program, static_cast<std::uint32_t>(program.seed.value_or(0)),
                                    QUELNA_SOURCE_DIR "/tests/language/corpus");
            std::vector<std::string> warnings;
            const RuntimeTopology topology = builder.buildNetwork(network.name, warnings);
            for (const TopologyEdge& edge : topology.edges) {
                ASSERT_NE(edge.source, edge.target);
                ASSERT_GE(edge.source, 0);
                ASSERT_LT(static_cast<std::size_t>(edge.target), topology.neurons.size());
                ASSERT_LT(static_cast<std::size_t>(edge.source), topology.neurons.size());
            }
        }
    }
}

// Reaching the bound takes a million instantiations, which only an optimised build does quickly.
TEST(TopologyGolden, InstanceCountIsBounded) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a million instantiations are too slow under the sanitizers";
#endif
    std::string source;
    for (int level = 0; level < 40; ++level) {
        const std::string next = std::to_string(level + 1);
        source.append("module m").append(std::to_string(level));
        source.append(" { use module m")
            .append(next)
            .append(" as a; use module m")
            .append(next)
            .append(" as b; }\n");
    }
    source += "network net { use module m0 as top; }";
    EXPECT_EQ(Core::Testing::errorOf<std::length_error>([&] { Testing::lowerSource(source); }),
              "topology exceeds 1048576 scope instances");
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
