/*
 * Checks how many neurons a network gets, and with which parameters, when group sizes come from
 * numbers, parameters or vocab files. Each test writes a small program, and lowerSource parses it,
 * builds the named network and returns the topology together with its warnings. A count that
 * cannot be used gives an empty group and a warning, while a size beyond the position or memory
 * limits throws std::length_error. The file tests also pass a scratch directory, against which
 * relative vocab paths are resolved.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "language/vocab_file.hpp"
#include "lower_source.hpp"
#include "platform/memory_budget.hpp"
#include "support/error_text.hpp"
#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::Lowered;
using Testing::lowerSource;
using Testing::neuronNames;

// A construct whose group g takes its count from parameter n, followed by a fixed group h.
Lowered lowerWithCount(const std::string& argument) {
    // The argument text goes right after the construct name: an empty string keeps the default of
    // 4, and "(n = 6)" overrides it. The instance name c becomes the prefix of the neuron names.
    return lowerSource(
        "construct C { parameter n: int = 4; neurons { g: cell[n]; h: cell[2]; } }\n"
        "network net { use construct C" +
        argument + " as c; }");
}

TEST(NeuronGroups, CountsFromParameters) {
    struct Case {
        std::string argument;
        std::size_t count;
        std::vector<std::string> warnings;
    };
    const std::string invalid = "neplatny pocet z parametru 'n' u skupiny 'g' -> 0";
    // A fraction is cut and an explicit 0 is accepted silently. The warning is for values that
    // give no count at all: negative, infinite (exp(1000) overflows a double) or not a number (the
    // square root of -1).
    const std::vector<Case> cases{
        {"", 4, {}},
        {"(n = 6)", 6, {}},
        {"(n = 3.9)", 3, {}},  // cut toward zero
        {"(n = 0)", 0, {}},
        {"(n = 0 - 2)", 0, {invalid}},
        {"(n = exp(1000))", 0, {invalid}},
        {"(n = sqrt(0 - 1))", 0, {invalid}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        const Lowered lowered = lowerWithCount(c.argument);
        EXPECT_EQ(lowered.warnings, c.warnings);
        // h always follows g directly: a bad count never moves the positions backwards.
        std::vector<std::string> names;
        // Names have the form instance.group[index], with the index starting at 0 in each group.
        for (std::size_t i = 0; i < c.count; ++i) {
            names.push_back("c.g[" + std::to_string(i) + "]");
        }
        names.insert(names.end(), {"c.h[0]", "c.h[1]"});
        EXPECT_EQ(neuronNames(lowered.topology), names);
    }

    // Here k is not declared anywhere, which gives a different warning from a declared parameter
    // with a bad value.
    const Lowered unknown =
        lowerSource("population p { neurons { g: cell[k]; } }\nnetwork net { use population p as pop; }");
    EXPECT_TRUE(unknown.topology.neurons.empty());
    EXPECT_EQ(unknown.warnings, (std::vector<std::string>{"neznamy parametr 'k' u skupiny 'g' -> 0"}));
}

TEST(NeuronGroups, CountsBeyondThirtyTwoBitPositionsAreRefused) {
    // 3000000000 is above 2147483647, the largest signed 32-bit number.
    EXPECT_THROW(lowerWithCount("(n = 3000000000)"), std::length_error);
    // exp(100) is huge but finite, so it throws as too large, unlike exp(1000) above, which is
    // infinite and only warns.
    EXPECT_THROW(lowerWithCount("(n = exp(100))"), std::length_error);
    EXPECT_THROW(lowerSource("population p { neurons { g: cell[3000000000]; } }\n"
                             "network net { use population p as pop; }"),
                 std::length_error);
    // EXPECT_THROW checks only the type. The message matters here, because it shows that the edges
    // were refused and not the neurons: 50000 * 50000 is 2.5e9.
    try {
        // 50000 neurons are fine; their 2.5e9 full self-connections are refused before any is made.
        lowerSource(
            "population p { neurons { g: cell[50000]; } connect g -> g { } }\n"
            "network net { use population p as pop; }");
        FAIL() << "no exception";
    } catch (const std::length_error& error) {
        EXPECT_STREQ(error.what(), "topology exceeds 2147483647 edges");
    }
}

// Within the 32-bit bounds but beyond what the machine has: refused by name before anything is
// reserved, where the reservation would end in a bare allocation failure.
TEST(NeuronGroups, SizesBeyondTheMemoryBudgetAreRefusedNamingTheNetwork) {
    // What counts as too big depends on the machine, so the test compares its own estimate with
    // the budget and skips where the neurons would fit.
    const std::uint64_t budget = Platform::memoryBudgetBytes();
    const std::uint64_t neurons = 2000000000;
    if (budget >= neurons * sizeof(TopologyNeuron)) {
        GTEST_SKIP() << "this machine could hold the neurons";
    }
    // Adding 999999999 before dividing by 1000000000 rounds up to whole gigabytes: 1500000000
    // bytes would read as 2 GB. The expected text uses sizeof, so it follows changes to the
    // struct.
    EXPECT_EQ(Core::Testing::errorOf<std::length_error>([] {
                  lowerSource("population p { neurons { g: cell[2000000000]; } }\n"
                              "network net { use population p as pop; }");
              }),
              "network 'net' needs " + std::to_string((neurons * sizeof(TopologyNeuron) + 999999999) / 1000000000) +
                  " GB for 2000000000 neurons");
    // 46340 is the largest number whose square, 2147395600, still fits the 32-bit edge limit. The
    // refusal therefore has to come from the memory check and not from the edge count.
    const std::uint64_t synapses = std::uint64_t{46340} * 46340;
    const std::uint64_t bytes = synapses * sizeof(TopologyEdge);
    EXPECT_EQ(Core::Testing::errorOf<std::length_error>([] {
                  lowerSource("population p { neurons { g: cell[46340]; h: cell[46340]; } connect g -> h { } }\n"
                              "network net { use population p as pop; }");
              }),
              "network 'net' needs " + std::to_string((bytes + 999999999) / 1000000000) + " GB for " +
                  std::to_string(synapses) + " synapses");
}

TEST(NeuronGroups, ParametersAndFiringFormsComeFromTheNeuronType) {
    // The stochastic type repeats itself on purpose: threshold appears as two state variables and
    // as a separate numeric parameter, and activation is assigned three times. The other types
    // each leave out or change one piece of that form.
    const std::string source =
        "neuron stochastic { state { v: float = 0.0; threshold: float = 0.8; threshold: float = 0.3;\n"
        "    leak: float = 0.1; bias: float = 0.2; gain: float = 2.0; inverseTemp: float = 4.0; }\n"
        "  threshold 1.0;\n"
        "  output { probability = sigmoid(v); }\n"
        "  fire when random() < probability;\n"
        "  on fire { activation = 1.5; activation = 2.5; activation += 9; } }\n"
        "neuron no_activation { output { probability = sigmoid(v); } fire when random() < probability; }\n"
        "neuron threshold_fire { fire when v > 1.0; on fire { activation = 3; } }\n"
        "neuron silent { on fire { activation = 2; } }\n"
        "population p { neurons { a: stochastic[1]; b: no_activation[1]; c: threshold_fire[0];\n"
        "  d: silent[1]; e: undeclared[1]; } }\n"
        "network net { use population p as pop; }";
    const Lowered lowered = lowerSource(source);
    // Group c has no neurons, yet its type is still warned about. silent has no fire condition and
    // undeclared has no declaration, and neither gives a warning.
    EXPECT_EQ(lowered.warnings,
              (std::vector<std::string>{"nepodporovany runtime fire when u neuronu 'no_activation'",
                                        "nepodporovany runtime fire when u neuronu 'threshold_fire'"}));
    const std::vector<TopologyNeuron>& neurons = lowered.topology.neurons;
    // Five groups give four neurons because c is empty, so index 2 is pop.d[0] and index 3 is
    // pop.e[0].
    ASSERT_EQ(neurons.size(), 4U);

    const TopologyNeuron& a = neurons[0];
    EXPECT_EQ(a.type, "stochastic");
    EXPECT_EQ(a.name, "pop.a[0]");
    EXPECT_EQ(a.stochastic, 1);
    // The later 2.5 replaces 1.5, and += 9 is ignored; adding it would give 11.5.
    EXPECT_EQ(a.activation, 2.5);  // the last constant "=" assignment
    EXPECT_EQ(a.threshold, 0.8);   // the first state variable, not the numeric parameter
    EXPECT_EQ(a.leak, 0.1);
    EXPECT_EQ(a.bias, 0.2);
    EXPECT_EQ(a.gain, 2.0);
    EXPECT_EQ(a.inverseTemp, 4.0);

    // This type has the same random fire condition as the first but assigns no activation on
    // firing, so it falls back to a non-stochastic neuron with activation 1.0.
    EXPECT_EQ(neurons[1].stochastic, 0);
    EXPECT_EQ(neurons[1].activation, 1.0);
    // One declared type without a fire condition and one undeclared type must end up with the same
    // defaults.
    for (const TopologyNeuron& neuron : {neurons[2], neurons[3]}) {
        SCOPED_TRACE(neuron.name);
        EXPECT_EQ(neuron.stochastic, 0);
        EXPECT_EQ(neuron.activation, 1.0);  // no fire condition: on-fire activation is not read
        EXPECT_EQ(neuron.threshold, 0.0);
        EXPECT_EQ(neuron.gain, 1.0);
        EXPECT_EQ(neuron.inverseTemp, 1.0);
        EXPECT_EQ(neuron.eta, 0.15);
        EXPECT_EQ(neuron.hidden, 0);
    }
}

TEST(VocabFile, TokensOfTheThreeFormats) {
    struct Case {
        std::string content;
        std::vector<std::string> tokens;
    };
    const std::vector<Case> cases{
        {R"({"model": "m", "tokens": ["a", "b", "c"], "other": ["x"]})", {"a", "b", "c"}},
        {"a\n\n b c \r\n", {"a", "b c"}},
        {"  \n\t\r\n", {}},
        {R"({"vocab": ["a", "b"]})", {}},            // no tokens key
        {R"({"tokens": 3, "list": ["a"]})", {"a"}},  // the first "[" after the key, wherever it is
        {R"({"tokens": 3})", {}},
        {"[1, 2.5, true, null]", {}},
        {R"(  ["q\"uote", "\/", "\\", "\n\r\t", "\u00e9z", "\q", "", 7, ["in"], "after"])",
         {"q\"uote", "/", "\\", "\n\r\t", "?z", "q", "", "in"}},
        {R"(["open)", {"open"}},
        {"[\"end\\", {"end"}},  // a final backslash escapes nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(vocabTokens(c.content), c.tokens);
        // Counting and reading must agree on every input here, including broken ones, or a group's
        // size would differ from its token list.
        EXPECT_EQ(countVocabTokens(c.content), static_cast<std::int64_t>(c.tokens.size()));
    }
}

TEST(VocabFile, GroupsAreSizedByTheirFiles) {
    const Core::Testing::ScratchDirectory directory;
    directory.write("object.json", R"({"tokens": ["yes", "no", "maybe"]})");
    directory.write("lines.txt", "a\n\nb c\n");
    directory.write("numbers.json", "[1, 2, 3]");
    directory.write("sub/no_key.json", R"({"words": ["a"]})");
    // The absolute path is used as it stands, even though a directory is also passed to
    // lowerSource.
    const std::string absolute = directory.write("elsewhere/array.json", R"(["x", "y"])").string();
    const std::string source =
        "population p { neurons { o: cell[vocab_file \"object.json\"];\n"
        "  l: cell[vocab_file \"lines.txt\"]; n: cell[vocab_file \"numbers.json\"];\n"
        "  k: cell[vocab_file \"sub/no_key.json\"]; m: cell[vocab_file \"missing.txt\"];\n"
        "  a: cell[vocab_file \"" +
        absolute + "\"]; } }\nnetwork net { use population p as pop; }";
    const Lowered lowered = lowerSource(source, "net", 0, directory.path().string());
    // A file without tokens, one without the tokens key and a missing file all give empty groups
    // with no warning.
    EXPECT_TRUE(lowered.warnings.empty());
    // Groups n, k and m add nothing, so the neurons of a follow directly after those of l.
    EXPECT_EQ(neuronNames(lowered.topology),
              (std::vector<std::string>{"pop.o[0]", "pop.o[1]", "pop.o[2]", "pop.l[0]", "pop.l[1]",
                                        "pop.a[0]", "pop.a[1]"}));
    EXPECT_EQ(readVocabFile(directory.path().string(), "lines.txt"), (std::vector<std::string>{"a", "b c"}));
    EXPECT_TRUE(readVocabFile(directory.path().string(), "sub").empty());  // a directory is not readable
}

TEST(VocabFile, FilesAboveTheSizeBoundAreRefused) {
    const Core::Testing::ScratchDirectory directory;
    // One byte over the limit is enough to be refused.
    directory.write("huge.txt", std::string(kMaxVocabFileBytes + 1, 'a'));
    std::string content;
    EXPECT_EQ(readVocabContent(directory.path().string(), "huge.txt", content), VocabReadStatus::TooLarge);
    // A refused file leaves the output string empty instead of partly filled.
    EXPECT_TRUE(content.empty());

    const Lowered lowered = lowerSource(
        "population p { neurons { w: cell[vocab_file \"huge.txt\"]; } }\nnetwork net { use population p as "
        "pop; }",
        "net", 0, directory.path().string());
    // In a network the refusal does not throw: the group becomes empty, and the warning names the
    // file, the group and the limit.
    EXPECT_TRUE(lowered.topology.neurons.empty());
    EXPECT_EQ(
        lowered.warnings,
        (std::vector<std::string>{"vocab_file 'huge.txt' u skupiny 'w' je vetsi nez 67108864 bajtu -> 0"}));
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
