/*
 * Lowers small programs to a topology and checks which edges each connection pattern creates, in
 * what order, and with which weights and settings. Several tests replay the random draws with a
 * standard generator of the same seed and demand equal doubles, so one extra, missing or reordered
 * draw in the lowering fails them. The last tests cover the random helpers that this replay relies
 * on. Neuron ids are handed out group by group, so with ns sources in group a the targets in b
 * start at ns; most index arithmetic below subtracts that offset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "language/mersenne_twister.hpp"
#include "language/topology_random.hpp"
#include "lower_source.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::edgesFrom;
using Testing::Lowered;
using Testing::lowerSource;

// A population with groups a (ns neurons) and b (nt neurons) and one connection from a to b, or from
// a to itself; `properties` go inside the connection's braces.
std::string patternSource(std::int32_t ns, std::int32_t nt, bool toItself, const std::string& properties) {
    // Group b is declared even when a connects to itself, so the ids do not depend on that flag.
    // Properties are pasted in as they are, and leaving out `pattern` gives the full pattern. The
    // network is needed because lowering starts from net, which places the population.
    return "population p { neurons { a: cell[" + std::to_string(ns) + "]; b: cell[" + std::to_string(nt) +
           "]; }\n connect a -> " + (toItself ? "a" : "b") + " { " + properties +
           " } }\nnetwork net { use population p as pop; }";
}

// Sets nothing but the pattern, so no weight draws mix with those a pattern may make for itself.
Lowered lowerPattern(const std::string& pattern, std::int32_t ns, std::int32_t nt, bool toItself = false) {
    return lowerSource(patternSource(ns, nt, toItself, "pattern: " + pattern + ";"));
}

TEST(ConnectionPatterns, EdgeCountsAndWarningsOverFixedRanges) {
    struct Case {
        std::string pattern;
        std::int32_t ns;
        std::int32_t nt;
        bool toItself;
        std::size_t edges;
        std::vector<std::string> warnings;
    };
    // On a 3 by 3 grid the neighbours within one step number 2, 3 and 2 along an axis, so
    // convolution and local give 7 * 7 = 49 edges, and 40 once the 9 self edges are dropped. For
    // 10 to 5 the total of 38 fits a band of two targets either side of source / 2:
    // 3+3+4+4+5+5+4+4+3+3. Unequal one_to_one groups stop at the smaller size, and an unknown
    // pattern falls back to full with a warning.
    const std::vector<Case> cases{
        {"full", 3, 4, false, 12, {}},
        {"full", 3, 3, true, 6, {}},  // no self edges
        {"broadcast", 3, 4, false, 12, {}},
        {"one_to_one", 4, 4, false, 4, {}},
        {"one_to_one", 4, 3, false, 3, {"one_to_one nestejne velikosti (4 vs 3)"}},
        {"chain", 5, 5, false, 4, {}},
        {"chain", 1, 1, false, 0, {}},
        {"spatial_pool", 16, 4, false, 16, {}},
        {"convolution", 9, 9, false, 49, {}},
        {"convolution", 9, 9, true, 40, {}},
        {"convolution",
         10,
         5,
         false,
         38,
         {"convolution vyzaduje stejne velke ctvercove oblasti; pouzivam local"}},
        {"local", 9, 9, false, 49, {}},
        {"local", 9, 9, true, 40, {}},
        {"local", 10, 5, false, 38, {}},  // the band rule, silently
        {"band", 3, 4, false, 12, {"neznamy pattern 'band' -> full"}},
        {"full", 0, 4, false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern + " " + std::to_string(c.ns) + " -> " + std::to_string(c.nt));
        const Lowered lowered = lowerPattern(c.pattern, c.ns, c.nt, c.toItself);
        EXPECT_EQ(lowered.topology.edges.size(), c.edges);
        EXPECT_EQ(lowered.warnings, c.warnings);
        // Matters for the rows that connect a to itself; between two groups the id ranges do not
        // overlap, so the check holds by construction.
        for (const TopologyEdge& edge : lowered.topology.edges) {
            EXPECT_NE(edge.source, edge.target);
        }
    }
}

TEST(ConnectionPatterns, IndexArithmetic) {
    // Sources are 0..ns-1, targets follow them (a is created before b).
    const std::vector<std::pair<std::int32_t, std::int32_t>> chain{{0, 6}, {1, 7}, {2, 8}, {3, 9}};
    // Source i goes to target i + 1, which is id 5 + i + 1. The last source has no successor,
    // hence four edges from five neurons.
    EXPECT_EQ(edgesFrom(lowerPattern("chain", 5, 5).topology), chain);

    const Lowered pooled = lowerPattern("spatial_pool", 16, 4);
    std::vector<std::int32_t> into(4, 0);
    // A 4 by 4 grid is pooled onto 2 by 2 by halving row and column. Source 6 is row 1, column 2,
    // so its target index is 0 * 2 + 1 = 1, which is id 17.
    for (const auto& [source, target] : edgesFrom(pooled.topology)) {
        const std::int32_t row = source / 4;
        const std::int32_t column = source % 4;
        EXPECT_EQ(target - 16, (row / 2) * 2 + column / 2) << "source " << source;
        ++into[static_cast<std::size_t>(target - 16)];
    }
    // Each target pools one 2 by 2 block, so the 16 sources must split evenly.
    EXPECT_EQ(into, (std::vector<std::int32_t>{4, 4, 4, 4}));

    // The band reached through local 10 -> 5: source 0 reaches targets 0..2, source 9 targets 2..4.
    const auto band = edgesFrom(lowerPattern("local", 10, 5).topology);
    // Collects the targets of one source in edge order, with the 10 source ids subtracted, so the
    // comparisons below also require ascending targets.
    const auto targetsOf = [&](std::int32_t source) {
        std::vector<std::int32_t> targets;
        for (const auto& [from, to] : band) {
            if (from == source) {
                targets.push_back(to - 10);
            }
        }
        return targets;
    };
    EXPECT_EQ(targetsOf(0), (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(targetsOf(9), (std::vector<std::int32_t>{2, 3, 4}));

    // local keeps each centre pair between distinct ranges.
    const auto local = edgesFrom(lowerPattern("local", 9, 9).topology);
    // A self edge is an edge within one group. Here cell and cell + 9 are different neurons, so
    // skipping equal indices instead of equal ids would lose these nine edges.
    for (std::int32_t cell = 0; cell < 9; ++cell) {
        EXPECT_NE(std::find(local.begin(), local.end(), std::pair{cell, cell + 9}), local.end()) << cell;
    }
}

TEST(ConnectionPatterns, NonSquareSpatialPoolIsRefused) {
    // Here the source size is not a square, in the call below it is the destination size. Unlike
    // convolution, which warns and falls back to another rule, this pattern stops the lowering.
    EXPECT_THROW(lowerPattern("spatial_pool", 10, 4), std::invalid_argument);
    try {
        lowerPattern("spatial_pool", 16, 5);
        // Reached only when nothing was thrown; without it the test would pass silently in that
        // case.
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "spatial_pool requires square source and destination populations");
    }
}

TEST(ConnectionPatterns, RandomPatternKeepsAboutATenthIdenticallyAcrossRuns) {
    const Lowered first = lowerPattern("random", 100, 100);
    // Of 10,000 pairs about 1,000 are kept, with a standard deviation of 30, so the limits lie
    // four deviations away on each side. The seed is fixed, so the outcome cannot vary between
    // runs.
    EXPECT_GT(first.topology.edges.size(), 880U);
    EXPECT_LT(first.topology.edges.size(), 1120U);
    const Lowered again = lowerPattern("random", 100, 100);
    EXPECT_EQ(edgesFrom(again.topology), edgesFrom(first.topology));
    // The last argument is the seed. The edges must change with it, which shows that the equality
    // above does not come from a pattern that ignores the generator.
    const Lowered otherSeed = lowerSource(patternSource(100, 100, false, "pattern: random;"), "net", 7);
    EXPECT_NE(edgesFrom(otherSeed.topology), edgesFrom(first.topology));
}

// Room for all of a scope's connections is taken before the first is expanded: growing connection by
// connection would have doubled the list to 80,000 and copied it on the way.
TEST(ConnectionPatterns, AScopesConnectionsShareOneReservation) {
    // The full connection gives 200 * 200 = 40,000 edges and each of the four random ones about
    // 4,000, so roughly 56,000 in all. The full one comes first, so room taken for it alone would
    // be outgrown by the next connection.
    const Lowered lowered = lowerSource(
        "population p { neurons { a: cell[200]; b: cell[200]; c: cell[200]; }\n"
        " connect a -> b { pattern: full; }\n connect b -> c { pattern: random; }\n"
        " connect c -> a { pattern: random; }\n connect a -> c { pattern: random; }\n"
        " connect c -> b { pattern: random; } }\nnetwork net { use population p as pop; }");
    const std::vector<TopologyEdge>& edges = lowered.topology.edges;
    ASSERT_GT(edges.size(), 54000U);
    // A list doubled to 80,000 would be about 1.43 times the size and fail, while an estimate
    // slightly above the real count stays within the limit.
    EXPECT_LT(static_cast<double>(edges.capacity()), 1.1 * static_cast<double>(edges.size()));
}

TEST(ConnectionPatterns, RandomPatternDrawsTheConnectionBeforeTheWeight) {
    const Lowered lowered =
        lowerSource(patternSource(20, 20, false, "pattern: random; weight: random(0.5);"));
    std::mt19937 generator(0);
    std::vector<std::pair<std::pair<std::int32_t, std::int32_t>, double>> expected;
    for (std::int32_t i = 0; i < 20; ++i) {
        for (std::int32_t j = 0; j < 20; ++j) {
            // A rejected pair uses one draw and a kept pair two, the second being its weight.
            // Drawing a weight for every pair, or before the decision, would shift the stream and
            // change all later edges. Sources form the outer loop, which is part of the expected
            // order too.
            if (nextUnitDouble(generator) < 0.1) {
                expected.push_back({{i, 20 + j}, uniformBetween(generator, -0.5, 0.5)});
            }
        }
    }
    std::vector<std::pair<std::pair<std::int32_t, std::int32_t>, double>> actual;
    for (const TopologyEdge& edge : lowered.topology.edges) {
        actual.push_back({{edge.source, edge.target}, edge.weight});
    }
    EXPECT_EQ(actual, expected);
}

TEST(ConnectionPatterns, ConvolutionDrawsItsNineKernelWeightsFirst) {
    const Lowered lowered =
        lowerSource(patternSource(9, 9, false, "pattern: convolution; weight: random(1);"));
    std::mt19937 generator(0);
    std::vector<double> kernel;
    // Drawn row by row before any edge exists. The 49 edges then share these nine values and draw
    // nothing themselves.
    for (int k = 0; k < 9; ++k) {
        kernel.push_back(uniformBetween(generator, -1.0, 1.0));
    }
    ASSERT_EQ(lowered.topology.edges.size(), 49U);
    for (const TopologyEdge& edge : lowered.topology.edges) {
        // The kernel position is the source's offset from the target, -1 to 1 on each axis. Source
        // 0 into target 13, the grid centre, has dy = dx = -1 and takes kernel[0]; source 8 into
        // the same target takes kernel[8].
        const std::int32_t dy = edge.source / 3 - (edge.target - 9) / 3;
        const std::int32_t dx = edge.source % 3 - (edge.target - 9) % 3;
        EXPECT_EQ(edge.weight, kernel[static_cast<std::size_t>((dy + 1) * 3 + (dx + 1))]);
    }
}

TEST(ConnectionPatterns, FullToItselfDrawsOneWeightPerEdge) {
    const Lowered lowered = lowerSource(patternSource(3, 3, true, "weight: random(0.2, 0.4);"));
    std::mt19937 generator(0);
    ASSERT_EQ(lowered.topology.edges.size(), 6U);
    // The replay draws once per existing edge. The first pair, 0 to 0, is skipped as a self edge,
    // so a draw spent on it would already make the first weight wrong.
    for (const TopologyEdge& edge : lowered.topology.edges) {
        EXPECT_EQ(edge.weight, uniformBetween(generator, 0.2, 0.4));
    }
}

TEST(ConnectionPatterns, WeightRules) {
    const std::string chemistry = "chemistry { dopamine: float = 0.2; serotonin: float = 0.4; }\n";
    struct Case {
        std::string weight;
        double scale;
        std::int32_t modulator;
        std::vector<std::string> warnings;
    };
    const std::string malformed =
        "random() vaha: ocekavam random(mag) nebo random(lo,hi) s konstantami, lo<=hi";
    // A chemistry factor becomes a modulator index in declaration order, 0 for dopamine and 1 for
    // serotonin, with -1 for none, and the constant factor stays as the weight. With two chemistry
    // factors the left one modulates and the right one contributes its declared level, 0.4. A
    // weight that cannot be evaluated falls back to 0.1: silently for an unknown name, with a
    // warning for a malformed random().
    const std::vector<Case> cases{
        {"0.2 * chemistry.dopamine", 0.2, 0, {}},
        {"chemistry.serotonin * 3", 3.0, 1, {}},
        {"chemistry.serotonin", 1.0, 1, {}},
        {"2 * 3", 6.0, -1, {}},
        {"undeclared_parameter", 0.1, -1, {}},
        {"chemistry.dopamine * chemistry.serotonin", 0.4, 0, {}},  // the level of the right is a constant
        {"random(0.2, 0.1)", 0.1, -1, {malformed}},
        {"random(1, 2, 3)", 0.1, -1, {malformed}},
        {"random(x)", 0.1, -1, {malformed}},
        {"random(exp(1000))", 0.1, -1, {malformed}},  // an infinite bound
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.weight);
        const Lowered lowered =
            lowerSource(chemistry + patternSource(2, 2, false, "weight: " + c.weight + ";"));
        ASSERT_EQ(lowered.topology.edges.size(), 4U);
        for (const TopologyEdge& edge : lowered.topology.edges) {
            EXPECT_DOUBLE_EQ(edge.weight, c.scale);
            EXPECT_EQ(lowered.topology.settingsOf(edge).weightModulator, c.modulator);
        }
        // The connection has four edges but warns once, so the weight is judged per connection and
        // not per edge.
        EXPECT_EQ(lowered.warnings, c.warnings);
    }

    // The sign of a single bound is ignored: random(-0.5) covers the same range as random(0.5),
    // from -0.5 up to but not including 0.5.
    const Lowered magnitude = lowerSource(patternSource(30, 30, false, "weight: random(-0.5);"));
    for (const TopologyEdge& edge : magnitude.topology.edges) {
        EXPECT_GE(edge.weight, -0.5);
        EXPECT_LT(edge.weight, 0.5);
    }
}

TEST(ConnectionPatterns, EdgesCarryTheConnectionsSettings) {
    const Lowered lowered = lowerSource(
        "plasticity oja_like { when pre { weight += 0.01 * pre; } }\n" +
        patternSource(2, 2, false, "delay: 7; plasticity: oja_like; synapse: ampa; gate: b; weight: 0.3;"));
    ASSERT_EQ(lowered.topology.edges.size(), 4U);
    const RuntimeTopology& topology = lowered.topology;
    for (const TopologyEdge& edge : topology.edges) {
        const EdgeSettings& settings = topology.settingsOf(edge);
        EXPECT_EQ(settings.delay, 7);
        EXPECT_EQ(topology.edgeText(settings.plasticity), "oja_like");
        EXPECT_EQ(topology.edgeText(settings.synapse), "ampa");
        EXPECT_EQ(settings.learningKind, 2);
        EXPECT_DOUBLE_EQ(settings.learningRate, 0.01);
        // The gate is stored as a neuron id. Group a takes ids 0 and 1, so group b begins at 2.
        EXPECT_EQ(settings.gate, 2);
        EXPECT_EQ(topology.edgeText(settings.owner), "");  // built outside any controller
        EXPECT_EQ(topology.edgeText(settings.adapter), "");
        EXPECT_EQ(settings.adapterScale, 0.0F);
    }
    // Each distinct text is stored once however many edges use it.
    EXPECT_EQ(topology.edgeTexts, (std::vector<std::string>{"", "oja_like", "ampa"}));
}

TEST(TopologyRandom, GoldenDrawsMatchTheStandardMersenneTwister) {
    struct Case {
        std::uint32_t seed;
        std::uint64_t words[2];
        double units[2];
    };
    // Each row holds the first two 64-bit words and the first two unit doubles for its seed, as
    // literals, so a change in the helpers shows even if the replay tests changed with them.
    const Case cases[] = {
        {0, {0x8c7f0aac97c4aa2fULL, 0xb716a675d821ccc0ULL}, {0.54881350244228833, 0.71518936516816389}},
        {42, {0x5fe1dc66cbea3db3ULL, 0xf362035c2ef5950eULL}, {0.37454011449509828, 0.95071431160518771}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        std::mt19937 words(c.seed);
        std::mt19937 reference(c.seed);
        for (std::uint64_t word : c.words) {
            // One 64-bit word takes two 32-bit outputs. They are read in separate statements
            // because the evaluation order of two calls within one expression would not be fixed.
            const std::uint64_t high = reference();
            const std::uint64_t low = reference();
            EXPECT_EQ(word, (high << 32U) | low);  // high word first
            EXPECT_EQ(nextWord64(words), word);
        }
        // A new generator with the same seed, since `words` has already moved on. The second unit
        // matches the second 64-bit word, so each double uses up two outputs as well.
        std::mt19937 units(c.seed);
        for (double unit : c.units) {
            EXPECT_EQ(nextUnitDouble(units), unit);
        }
    }
    std::mt19937 generator(42);
    // The first unit for seed 42 is stretched to width 4 and shifted by -2, about -0.50184, and
    // must match to the last bit.
    EXPECT_EQ(uniformBetween(generator, -2.0, 2.0), 0.37454011449509828 * 4.0 - 2.0);
}

// Several full twists of the state, for seeds at both ends of the range and ones whose state words
// take both values of the bit that chooses the twist matrix.
TEST(TopologyRandom, TheBuildersTwisterGivesTheStandardSequence) {
    for (const std::uint32_t seed : {0U, 1U, 42U, 5489U, 0x80000000U, 0xFFFFFFFFU}) {
        SCOPED_TRACE(seed);
        std::mt19937 reference(seed);
        MersenneTwister32 twister(seed);
        for (int i = 0; i < 5000; ++i) {
            // Stops at the first mismatch, as once the states differ the remaining outputs would
            // only repeat the failure.
            ASSERT_EQ(twister(), reference()) << "output " << i;
        }
    }
}

// The integer bound of a share against the double compare it stands for, at the bound and on both sides
// of it, for a share on the 2^-53 grid and shares off it.
TEST(TopologyRandom, UnitBitsBelowSplitsDrawsAsTheDoubleCompareDoes) {
    for (const double share : {0.1, 0.5, 0.75, 1e-300, 0.9999999999999999}) {
        SCOPED_TRACE(share);
        const std::uint64_t bound = unitBitsBelow(share);
        // For 0.5 the bound is 2^52: one less gives a value just under 0.5, while 2^52 itself
        // gives exactly 0.5 and is not below. For 1e-300 only zero lies below, so the bound is 1
        // and bound - 2 wraps to the largest 64-bit value, where both sides of the comparison are
        // still false.
        for (const std::uint64_t bits : {bound - 2, bound - 1, bound, bound + 1}) {
            EXPECT_EQ(bits < bound, static_cast<double>(bits) * 0x1.0p-53 < share) << bits;
        }
    }
}

TEST(TopologyRandom, UniformBetweenStaysBelowItsUpperBound) {
    std::mt19937 generator(1);
    for (int i = 0; i < 1000; ++i) {
        // Doubles just above 1.0 are about 2.2e-16 apart, so this range is five steps wide. Plain
        // scaling would round any unit from about 0.9 upward to the upper bound itself, so a
        // thousand draws are sure to meet that case in practice.
        const double value = uniformBetween(generator, 1.0, 1.0 + 1e-15);
        EXPECT_GE(value, 1.0);
        EXPECT_LT(value, 1.0 + 1e-15);
    }
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
