#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "parse_source.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::ParseFailure;
using Testing::parseSource;
using Testing::programFailure;

using Requirements = std::vector<CapabilityRequirement>;

// (feature, capability, line, version) per requirement, so a whole list compares in one line.
std::vector<std::string> describe(const Requirements& requirements) {
    std::vector<std::string> lines;
    for (const CapabilityRequirement& r : requirements) {
        // For example, "requires capability stdp version 2;" on the second line becomes
        // "requires|stdp|2|2": the first 2 is the line, the second the version.
        lines.push_back(r.feature + "|" + r.capability + "|" + std::to_string(r.line) + "|" +
                        std::to_string(r.version));
    }
    return lines;
}

TEST(Program, EmptySourceGivesAnEmptyProgram) {
    // A source with nothing but comments and blanks must give the same result as one with no
    // characters at all.
    for (const std::string source : {"", "  // nothing\n/* at all */\n"}) {
        const Program program = parseSource(source);
        EXPECT_FALSE(program.version.has_value());
        EXPECT_FALSE(program.runtime.has_value());
        EXPECT_EQ(program.runtimeLine, 0);
        EXPECT_FALSE(program.seed.has_value());
        EXPECT_TRUE(program.requirements.empty());
        EXPECT_TRUE(program.neurons.empty());
        EXPECT_TRUE(program.runtimeConstructs.empty());
        EXPECT_TRUE(program.chemistries.empty());
    }
}

TEST(Program, ReadsBothPragmasAtTheHeadInOrder) {
    const Program program = parseSource("quelna \"0.3\";\n\nruntime \"jorv\";\nseed 5;");
    EXPECT_EQ(program.version, "0.3");
    EXPECT_EQ(program.runtime, "jorv");
    EXPECT_EQ(program.runtimeLine, 3);
    EXPECT_EQ(parseSource("runtime \"sync\";").version, std::nullopt);
}

TEST(Program, SeedKeepsTheLastValue) {
    EXPECT_EQ(parseSource("seed 42; seed 7;").seed, 7u);
    // The largest signed 64-bit value has to arrive without loss; a detour through a double would
    // round it.
    EXPECT_EQ(parseSource("seed 9223372036854775807;").seed, 9223372036854775807u);
}

TEST(Program, RequirementsKeepTheirVersionAsRead) {
    // The first line has no version part and is recorded as version 1.
    const Program program = parseSource(
        "requires capability oscillator;\n"
        "requires capability stdp version 2;\n"
        "requires capability whatever version 4294967297;\n");
    EXPECT_EQ(describe(program.requirements), (std::vector<std::string>{
                                                  "requires|oscillator|1|1",
                                                  "requires|stdp|2|2",
                                                  // Not cut to 32 bits, where it would read as 1.
                                                  "requires|whatever|3|4294967297",
                                              }));
}

// Implied requirements come in source order, interleaved with explicit ones, and duplicates stay.
TEST(Program, ConstructsImplyRequirementsInTheOrderMet) {
    // The trailing numbers are source lines, and the expected list below depends on them, so a row
    // added in the middle means renumbering what follows. Rows 1 to 19 hold one construct apiece
    // that implies a capability. Rows 21 and 22 hold five that imply none and must leave no trace
    // in the list.
    const std::string source =
        "synapse s {}\n"                                                            // 1
        "oscillator o {}\n"                                                         // 2
        "phase_modulation p {}\n"                                                   // 3
        "learning_gate g {}\n"                                                      // 4
        "homeostasis h {}\n"                                                        // 5
        "prediction p {}\n"                                                         // 6
        "modality m {}\n"                                                           // 7
        "field f {}\n"                                                              // 8
        "route r {}\n"                                                              // 9
        "loop l {}\n"                                                               // 10
        "lineage l {}\n"                                                            // 11
        "availability a {}\n"                                                       // 12
        "outcome_eligibility e {}\n"                                                // 13
        "counterfactual_readout c {}\n"                                             // 14
        "temporal_bank t {}\n"                                                      // 15
        "workspace_observer w {}\n"                                                 // 16
        "workspace w {}\n"                                                          // 17
        "recorder r {}\n"                                                           // 18
        "actuator a {}\n"                                                           // 19
        "requires capability oscillator;\n"                                         // 20
        "zavk_v2 z {} zavk_levelized z {}\n"                                        // 21
        "retriever r {} rag_collection c {} transformer t {}\n"                     // 22
        "neuron n {\n"                                                              // 23
        "  emit 1;\n"                                                               // 24
        "  threshold = 1;\n"                                                        // 25
        "  clearance_modulator 0.5;\n"                                              // 26
        "  tau_m 20;\n"                                                             // 27
        "  clearance_modulator 0.1;\n"                                              // 28
        "}\n"                                                                       // 29
        "neuron plain { emit 1; }\n"                                                // 30
        "plasticity p {\n"                                                          // 31
        "  limit w between 0 and 1;\n"                                              // 32
        "  tau_pre 20;\n"                                                           // 33
        "  a_plus 0.1;\n"                                                           // 34
        "}\n"                                                                       // 35
        "plasticity rules_only { when x { w += 1; } limit w between 0 and 1; }\n";  // 36
    const Program program = parseSource(source);
    EXPECT_EQ(describe(program.requirements), (std::vector<std::string>{
                                                  "synapse|realtime_delay|1|1",
                                                  "oscillator|oscillator|2|1",
                                                  "phase_modulation|oscillator|3|1",
                                                  "learning_gate|stdp|4|1",
                                                  "homeostasis|stdp|5|1",
                                                  "prediction|prediction|6|1",
                                                  "modality|multimodal|7|1",
                                                  "field|relational_field|8|1",
                                                  "route|virtualized_route|9|1",
                                                  "loop|virtualized_route|10|1",
                                                  "lineage|virtualized_route|11|1",
                                                  "availability|clearance_homeostasis|12|1",
                                                  "outcome_eligibility|prediction|13|1",
                                                  "counterfactual_readout|virtualized_route|14|1",
                                                  "temporal_bank|prediction|15|1",
                                                  "workspace_observer|recorder|16|1",
                                                  "workspace|event_driven|17|1",
                                                  "recorder|recorder|18|1",
                                                  "actuator|realtime|19|1",
                                                  "requires|oscillator|20|1",
                                                  "neuron dynamics|event_driven|25|1",
                                                  "clearance_modulator|clearance_homeostasis|26|1",
                                                  "clearance_modulator|clearance_homeostasis|28|1",
                                                  "plasticity rule|stdp|33|1",
                                              }));
    // 19 constructs from the first rows plus 2 from row 21 and 3 from row 22. The requirement list
    // also has 24 entries, but that is a coincidence: neurons, plasticities and "requires" lines
    // are not runtime constructs.
    ASSERT_EQ(program.runtimeConstructs.size(), 24u);
    EXPECT_EQ(program.runtimeConstructs[0].kind, "synapse");
    EXPECT_EQ(program.runtimeConstructs[18].kind, "actuator");
    EXPECT_EQ(program.neurons.size(), 2u);
    EXPECT_EQ(program.plasticities.size(), 2u);
}

TEST(Program, LevelizedBlocksAreStoredAsZavkV2) {
    // Both spellings end up under one kind, so later code has a single name to match. The name,
    // line and fields of the block are kept as written. The second block also shows that one
    // semicolon after the closing brace is allowed.
    const Program program = parseSource("zavk_levelized main { depth 3; }\nzavk_v2 other { };");
    ASSERT_EQ(program.runtimeConstructs.size(), 2u);
    const Runtime2Construct& levelized = program.runtimeConstructs[0];
    EXPECT_EQ(levelized.kind, "zavk_v2");
    EXPECT_EQ(levelized.name, "main");
    EXPECT_EQ(levelized.line, 1);
    ASSERT_EQ(levelized.fields.size(), 1u);
    EXPECT_EQ(levelized.fields[0].name, "depth");
    EXPECT_EQ(program.runtimeConstructs[1].kind, "zavk_v2");
    EXPECT_EQ(program.runtimeConstructs[1].line, 2);
    // Neither spelling implies a capability.
    EXPECT_TRUE(program.requirements.empty());
}

TEST(Program, Runtime2FieldsKeepTheirTokensAndNesting) {
    // Fields are kept as raw tokens, with no expression parsing, and a field may hold a block of
    // further fields in place of values.
    const Program program = parseSource(
        "transformer t {\n"
        "  gain = 0.5;\n"
        "  gain 0.5;\n"
        "  label \"two words\" -> x.y, -3;\n"
        "  window { a 1; b { c; } }\n"
        "  after { };\n"
        "  last 1;\n"
        "}");
    const std::vector<Runtime2Field>& fields = program.runtimeConstructs.at(0).fields;
    ASSERT_EQ(fields.size(), 6u);
    // The equals sign is stored as a value, so "gain = 0.5;" and "gain 0.5;" give different lists,
    // and the repeated name makes a second field instead of replacing the first.
    EXPECT_EQ(fields[0].values, (std::vector<std::string>{"=", "0.5"}));
    EXPECT_EQ(fields[1].values, (std::vector<std::string>{"0.5"}));
    // Punctuation splits into separate values: "x.y" gives three and "-3" gives two. The quoted
    // string stays one value and loses its quotes, so it can no longer be told from a bare word by
    // its text.
    EXPECT_EQ(fields[2].values, (std::vector<std::string>{"two words", "->", "x", ".", "y", ",", "-", "3"}));
    EXPECT_EQ(fields[2].line, 4);
    const Runtime2Field& window = fields[3];
    EXPECT_TRUE(window.values.empty());
    ASSERT_EQ(window.children.size(), 2u);
    EXPECT_EQ(window.children[0].values, (std::vector<std::string>{"1"}));
    ASSERT_EQ(window.children[1].children.size(), 1u);
    EXPECT_EQ(window.children[1].children[0].name, "c");
    // Nested fields carry their own source line, here the one they share with the enclosing
    // window.
    EXPECT_EQ(window.children[1].children[0].line, 5);
    // An empty block is valid, and the semicolon behind it makes no extra field: "last" still
    // comes directly after at index 5.
    EXPECT_TRUE(fields[4].children.empty());
    EXPECT_EQ(fields[5].name, "last");
}

// Builds a route with `depth` field blocks inside one another and a plain leaf in the innermost.
// All of it is on one line, so the column of any brace can be computed. A depth of 1 gives "route
// r { f { leaf; } }".
std::string nestedFields(int depth) {
    std::string text = "route r { ";
    for (int i = 0; i < depth; ++i) {
        text += "f { ";
    }
    text += "leaf; ";
    for (int i = 0; i < depth; ++i) {
        text += "} ";
    }
    return text + "}";
}

// Every walker over runtime-2 fields recurses, so field blocks nest at most 256 deep.
TEST(Program, Runtime2FieldNestingIsBounded) {
    // The limit itself is still accepted, and neither the route's own braces nor the leaf counts
    // towards it.
    EXPECT_EQ(programFailure(nestedFields(256)).message, "<no error>");
    // The error points at the brace that opens level 257. "route r { " takes 10 columns, so the
    // first "f" is at 11; each level adds 4, and the brace is 2 past its "f": 11 + 1024 + 2 =
    // 1037.
    EXPECT_EQ(programFailure(nestedFields(257)),
              (ParseFailure{"pole runtime 2 je prilis hluboko vnorene (nejvyse 256 urovni) (u '{')", 1,
                            11 + 4 * 256 + 2}));
}

TEST(Program, ParserNeedsTheClosingEndToken) {
    // The constructor checks the token list before any rule runs, and a bad list raises
    // std::invalid_argument, because it is a mistake of the calling code and not an error in a
    // circuit source.
    EXPECT_THROW(Parser(std::vector<Token>{}), std::invalid_argument);
    // A list that is not empty but ends in an ordinary token is refused too; without an end token,
    // nothing would mark where the input stops.
    Token name;
    name.kind = TokenKind::Identifier;
    name.text = "seed";
    EXPECT_THROW(Parser(std::vector<Token>{name}), std::invalid_argument);
}

TEST(Program, FailsAtTheOffendingToken) {
    const std::vector<std::pair<std::string, ParseFailure>> cases = {
        {"runtime \"jorv\";\nquelna \"0.3\";",
         {"neocekavana deklarace na nejvyssi urovni (u 'quelna')", 2, 1}},
        {"runtime \"a\"; runtime \"b\";", {"neocekavana deklarace na nejvyssi urovni (u 'runtime')", 1, 14}},
        {"seed 1; quelna \"0.3\";", {"neocekavana deklarace na nejvyssi urovni (u 'quelna')", 1, 9}},
        {"oscillator o { } ;;", {"neocekavana deklarace na nejvyssi urovni (u ';')", 1, 19}},
        {"Neuron n { }", {"neocekavana deklarace na nejvyssi urovni (u 'Neuron')", 1, 1}},
        {"\"x\"", {"neocekavana deklarace na nejvyssi urovni (u 'x')", 1, 1}},
        {"quelna 3;", {"ocekavan retezec verze za 'quelna' (u '3')", 1, 8}},
        {"quelna \"0.3\"", {"ocekavano ';' (u '<konec>')", 1, 13}},
        {"runtime jorv;", {"ocekavan retezec runtime za 'runtime' (u 'jorv')", 1, 9}},
        {"requires oscillator;", {"ocekavano klicove slovo 'capability' (u 'oscillator')", 1, 10}},
        {"requires capability 5;", {"ocekavan identifikator (nazev capability) (u '5')", 1, 21}},
        {"requires capability x version 2.0;", {"ocekavano cele cislo (verze capability) (u '2.0')", 1, 31}},
        {"requires capability x version -1;", {"ocekavano cele cislo (verze capability) (u '-')", 1, 31}},
        {"requires capability x version 1", {"ocekavano ';' (u '<konec>')", 1, 32}},
        {"seed -1;", {"ocekavano cele cislo (seed) (u '-')", 1, 6}},
        {"seed 1.5;", {"ocekavano cele cislo (seed) (u '1.5')", 1, 6}},
        {"synapse { }", {"ocekavan identifikator (nazev konstruktu runtime 2) (u '{')", 1, 9}},
        {"synapse s ;", {"ocekavano '{' (u ';')", 1, 11}},
        {"synapse s { gain 1 }", {"ocekavano ';' (u '}')", 1, 20}},
        {"synapse s { 1; }", {"ocekavan identifikator (nazev pole runtime 2) (u '1')", 1, 13}},
        {"synapse s {\n  w { a; }\n", {"ocekavano '}' (u '<konec>')", 3, 1}},
        {"synapse s { w { a 1", {"ocekavano ';' (u '<konec>')", 1, 20}},
    };
    for (const auto& [source, failure] : cases) {
        // programFailure takes its argument by value, so `source` is still intact to label a
        // failing case.
        EXPECT_EQ(programFailure(source), failure) << source;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
