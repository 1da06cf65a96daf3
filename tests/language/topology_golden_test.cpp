/*
 * Pins how corpus programs lower to a runtime topology. lowerCorpus parses a file and builds one
 * network from it; the golden test dumps the result as text and compares it with a second run,
 * with stored counts and with a stored hash. The other two tests go their own way: one walks the
 * edges of the corpus networks to check index ranges, the other feeds in generated source that
 * must hit the instance limit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corpus.hpp"
#include "lower_source.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "support/error_text.hpp"
#include "support/topology_dump.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Orchestration::stableHash64;
using Testing::corpusText;
using Testing::kCorpusPrograms;
using Testing::Lowered;
using Testing::parseSource;
using Core::Testing::topologyDump;

Lowered lowerCorpus(std::string_view file, const std::string& network) {
    const Program program = parseSource(corpusText(file));
    // A program without a seed is built with seed 0, so its topology is repeatable too; a seed
    // wider than 32 bits keeps its low 32 bits.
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
        const std::string dump = topologyDump(first.topology);
        // The second call parses and builds again from nothing, so state or ordering that differs
        // between two runs shows up here, apart from a changed hash.
        EXPECT_EQ(topologyDump(lowerCorpus(c.file, c.network).topology), dump);
        EXPECT_EQ(first.topology.neurons.size(), c.neurons);
        EXPECT_EQ(first.topology.edges.size(), c.edges);
        // On a mismatch the message prints the new hash in hex, the form used in the table above.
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
                // A negative target needs no check of its own: the cast turns it into a huge
                // value, which fails the upper bound.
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
    // Each module uses the next one twice, so instances double per level: 1, 2, 4 and so on. The
    // levels m0 to m20 alone would give 2097151, above the limit of 1048576.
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
