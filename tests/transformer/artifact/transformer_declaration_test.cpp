/*
 * Checks how readTransformerDeclaration turns declaration text into a TransformerSpec, and which
 * error comes back when it cannot. The tests share one valid source, kSource, written from kSpec;
 * edited() swaps a single fragment of it, so a failing case points at that one change. The fault
 * table compares whole messages, which pins the wording and, where a source has two faults, the
 * order of the checks. Accepted text is judged by the returned spec, refused text by the exception
 * type and mostly by its message too.
 */
#include "transformer/artifact/transformer_declaration.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "declaration/quelna_error.hpp"
#include "support/error_text.hpp"
#include "support/transformer/declared_model.hpp"
#include "transformer/transformer_spec_text.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Core::Testing::errorOf;

const TransformerSpec kSpec = Testing::byteVocabularySpec(true);
// Must stay below kSpec: namespace-scope objects with dynamic initialization in one file are built
// in order of definition, and this text is written from that spec.
const std::string kSource = Testing::declarationSource(kSpec, "m");

// The base source with the first occurrence of `from` replaced by `to`.
std::string edited(const std::string& from, const std::string& to) {
    std::string source = kSource;
    const std::size_t at = source.find(from);
    // EXPECT_NE records a stale fragment but does not stop. With `at` equal to npos the replace
    // below throws std::out_of_range, so the test fails with the missing fragment printed.
    EXPECT_NE(at, std::string::npos) << from;
    return source.replace(at, from.size(), to);
}

TEST(TransformerDeclaration, ReadsBackTheSpecItWasWrittenFrom) {
    EXPECT_EQ(canonicalTransformerSpec(kSpec), canonicalTransformerSpec(readTransformerDeclaration(kSource, "m")));
}

TEST(TransformerDeclaration, KeepsPortsInTextOrderAndStartsFromTheDefaults) {
    // No position, normalization or precision block: the defaults stay; inputs and outputs interleave.
    const std::string source =
        "quelna \"3.0\"; runtime \"transformer\";\n"
        "transformer other { vocabulary 4; }\n"
        "transformer m {\n"
        "  vocabulary 8; context 4; layers 1; model_dim 4; ffn_dim 2; query_heads 2; kv_heads 1; head_dim 2;\n"
        "  feed_forward gelu; tied_embeddings false;\n"
        "  input { name a; kind token_ids; width 1; schema \"\"; }\n"
        "  output { name b; kind logits; width 8; schema \"\"; }\n"
        "  input { name c; kind embedding; width 4; schema \"e/1\"; }\n"
        "}\n";
    // `other` lacks nearly all fields, yet asking for m must succeed: only the declaration that
    // was asked for has to be complete.
    const TransformerSpec spec = readTransformerDeclaration(source, "m");
    EXPECT_EQ(spec.rope_base, 10000.0);
    EXPECT_EQ(spec.normalization_epsilon, 1e-5);
    EXPECT_EQ(spec.weights_dtype, 0);
    EXPECT_EQ(spec.kv_cache_dtype, 0);
    EXPECT_EQ(spec.feed_forward, static_cast<std::uint8_t>(TransformerFeedForward::Gelu));
    EXPECT_FALSE(spec.tied_embeddings);
    // ASSERT rather than EXPECT, because the lines below index ports up to 2 and would read past
    // the end of a shorter vector.
    ASSERT_EQ(spec.ports.size(), 3U);
    EXPECT_EQ(spec.ports[0].name, "a");
    EXPECT_EQ(spec.ports[1].name, "b");
    // Direction 1 marks the output. It sits at index 1, between the two inputs, so ports are not
    // grouped by direction.
    EXPECT_EQ(spec.ports[1].direction, 1);
    EXPECT_EQ(spec.ports[2].name, "c");
    EXPECT_EQ(spec.ports[2].schema, "e/1");

    // The lexer has no exponent: 0.00001 reads, as does the same text as a string.
    EXPECT_EQ(readTransformerDeclaration(edited("epsilon \"1.0000000000000001e-05\"", "epsilon 0.00001"), "m")
                  .normalization_epsilon,
              0.00001);
}

// One edit of kSource (`from` becomes `to`), the declaration name to ask for, and the complete
// message expected.
struct DeclarationFault {
    std::string from;
    std::string to;
    std::string name;
    std::string message;
};

TEST(TransformerDeclaration, RefusesEachFaultWithItsMessage) {
    // The second entry spoils both the version and the runtime; the expected message shows that
    // the version is judged first. 4294967296 is 2^32, one more than a uint32 can hold. The bare
    // 1e-5 is not a single value to the lexer, so it fails as "requires one value" and not as a
    // bad number.
    const std::vector<DeclarationFault> faults{
        {"quelna \"3.0\";", "", "m", "transformer declaration requires quelna \"3.0\""},
        {"quelna \"3.0\";\nruntime \"transformer\";", "quelna \"2.0\"; runtime \"bogus\";", "m",
         "transformer declaration requires quelna \"3.0\""},
        {"runtime \"transformer\";", "", "m", "transformer declaration requires runtime \"transformer\""},
        {"runtime \"transformer\";", "runtime \"sync\";", "m",
         "transformer declaration requires runtime \"transformer\""},
        {"transformer m {", "transformer n {", "m", "transformer declaration not found: m"},
        {"transformer m {", "transformer m { }\ntransformer m {", "m", "duplicate transformer declaration 'm'"},
        {"  context", "  vocabulary 3;\n  context", "m", "transformer: duplicate field 'vocabulary'"},
        {"  context", "  bias 1;\n  context", "m", "transformer: unknown field 'bias'"},
        {"  layers 2;\n", "", "m", "transformer: missing field 'layers'"},
        {"vocabulary 258;", "vocabulary 0;", "m", "transformer: field 'vocabulary' must be a positive uint32"},
        {"vocabulary 258;", "vocabulary 4294967296;", "m",
         "transformer: field 'vocabulary' must be a positive uint32"},
        {"vocabulary 258;", "vocabulary \"258x\";", "m",
         "transformer: field 'vocabulary' must be a positive uint32"},
        // The unsigned conversion would wrap this around to 1.
        {"vocabulary 258;", "vocabulary \"-18446744073709551615\";", "m",
         "transformer: field 'vocabulary' must be a positive uint32"},
        {"vocabulary 258;", "vocabulary = 5;", "m", "transformer: field 'vocabulary' requires one value"},
        {"feed_forward swiglu;", "feed_forward relu;", "m", "transformer: unknown feed_forward 'relu'"},
        {"tied_embeddings false;", "tied_embeddings yes;", "m",
         "transformer: tied_embeddings must be true or false"},
        {"kind rope;", "kind alibi;", "m", "transformer: only rope position is supported"},
        {"base \"10000\"; ", "", "m", "transformer: missing field 'base'"},
        {"base \"10000\"", "base \"10000x\"", "m", "transformer: invalid number in 'base'"},
        {"kind rmsnorm;", "kind layernorm;", "m", "transformer: only rmsnorm is supported"},
        {"epsilon \"1.0000000000000001e-05\"", "epsilon 1e-5", "m",
         "transformer: field 'epsilon' requires one value"},
        {"position {", "position { scale 2;", "m", "transformer: unknown field 'scale'"},
        {" activations fp32;", "", "m", "transformer: missing field 'activations'"},
        {"weights fp32;", "weights fp64;", "m", "transformer: unknown dtype 'fp64'"},
        {" schema \"tokens/1\";", "", "m", "transformer: missing field 'schema'"},
        {"kind token_ids;", "kind image;", "m", "transformer: unknown port kind 'image'"},
        {"width 1;", "width 1; width 1;", "m", "transformer: duplicate field 'width'"},
        {"width 1;", "width 2;", "m",
         "invalid transformer 'm': ports[0].width=token_ids width must be one;"},
    };
    for (const DeclarationFault& fault : faults) {
        const std::string source = edited(fault.from, fault.to);
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { readTransformerDeclaration(source, fault.name); }),
                  fault.message)
            << fault.from << " -> " << fault.to;
    }
}

TEST(TransformerDeclaration, ListsEveryFindingOfAnInvalidSpecInOneMessage) {
    std::string source = edited("kv_heads 2;", "kv_heads 3;");
    const std::size_t output = source.find("  output");
    // Cuts from the start of the first output line through the newline of the last one, leaving no
    // output port. The + 1 takes the newline along: with the first line starting at 100 and the
    // last newline at 160, 61 characters go.
    source.erase(output, source.find('\n', source.rfind("  output")) + 1 - output);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { readTransformerDeclaration(source, "m"); }),
              "invalid transformer 'm': kv_heads=must divide query_heads exactly; "
              "ports=at least one output port is required;");
}

TEST(TransformerDeclaration, PassesOnTheErrorsOfTheLexerParserAndConversions) {
    EXPECT_THROW(readTransformerDeclaration(edited("\"tokens/1\"", "\"tokens/1"), "m"), QuelnaError);
    EXPECT_THROW(readTransformerDeclaration(edited("transformer m {", "transformer {"), "m"), QuelnaError);
    // rfind with position 0 can match only at the start, so this is a prefix test. The list of
    // expected runtimes after it may change without breaking the test.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                  readTransformerDeclaration(edited("runtime \"transformer\"", "runtime \"bogus\""), "m");
              }).rfind("unknown runtime 'bogus' (expected ", 0),
              0U);
    // The standard conversions' own errors: no digits, and beyond 64 bits.
    EXPECT_THROW(readTransformerDeclaration(edited("vocabulary 258;", "vocabulary abc;"), "m"),
                 std::invalid_argument);
    // Twenty nines exceed 2^64 - 1, about 1.8e19, so the conversion itself throws. The 2^32 of the
    // fault table still converts and is refused later by the uint32 check, with a different
    // exception type.
    EXPECT_THROW(readTransformerDeclaration(edited("vocabulary 258;", "vocabulary 99999999999999999999;"), "m"),
                 std::out_of_range);
    // The largest binary64 is about 1.8e308.
    EXPECT_THROW(readTransformerDeclaration(edited("base \"10000\"", "base \"1e999\""), "m"), std::out_of_range);
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
