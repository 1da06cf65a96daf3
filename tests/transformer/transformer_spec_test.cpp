/*
 * Checks the functions that validate a TransformerSpec, write and hash its canonical text, and
 * count its parameters with overflow-checked arithmetic. Most tests take Testing::tinySpec(),
 * which validates without issues, and change a few fields, so the expected numbers rest on that
 * helper's values, such as vocabulary 11, model_dim 16 and four query heads of width 4.
 * Expectations are exact down to issue order and single characters, so a reworded message or a
 * reordered field fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/encoding/stable_hash.hpp"
#include "support/transformer/tiny_model.hpp"
#include "transformer/transformer_parameter_count.hpp"
#include "transformer/transformer_spec_text.hpp"
#include "transformer/transformer_spec_validation.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Issues = std::vector<TransformerSpecIssue>;

// Leaves the eight counts at zero and the port list empty. The two floating-point settings get
// finite positive values, or their own rules would add issues to the zero-count case.
TransformerSpec allZeroCounts() {
    TransformerSpec spec;
    spec.rope_base = 10000.0;
    spec.normalization_epsilon = 1e-5;
    return spec;
}

TEST(TransformerSpecValidation, ReportsEveryRuleInOrder) {
    // `change` edits a fresh tiny spec in place. `expected` is the whole issue list, so an extra
    // issue fails a case just as a missing one does.
    struct Case {
        const char* name;
        std::function<void(TransformerSpec&)> change;
        Issues expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A case aimed at one rule keeps its neighbours satisfied: 8 query heads of width 2 still give
    // model_dim 16, so kv_heads 3 trips just the division rule. Some rules also yield to others. A
    // zero kv_heads is not reported as failing to divide, and an odd head_dim goes unreported when
    // the position kind is unknown.
    const std::vector<Case> cases = {
        {"valid", [](TransformerSpec&) {}, {}},
        {"eight zero counts and no ports",
         [](TransformerSpec& s) { s = allZeroCounts(); },
         {{"vocabulary", "must be greater than zero"},
          {"context", "must be greater than zero"},
          {"layers", "must be greater than zero"},
          {"model_dim", "must be greater than zero"},
          {"ffn_dim", "must be greater than zero"},
          {"query_heads", "must be greater than zero"},
          {"kv_heads", "must be greater than zero"},
          {"head_dim", "must be greater than zero"},
          {"ports", "at least one input port is required"},
          {"ports", "at least one output port is required"}}},
        {"model_dim apart from the heads",
         [](TransformerSpec& s) { s.model_dim = 15; },
         {{"model_dim", "must equal query_heads * head_dim"}}},
        {"kv_heads not dividing",
         [](TransformerSpec& s) { s.query_heads = 8, s.kv_heads = 3, s.head_dim = 2; },
         {{"kv_heads", "must divide query_heads exactly"}}},
        {"kv_heads above query_heads",
         [](TransformerSpec& s) { s.query_heads = 2, s.kv_heads = 4, s.head_dim = 8; },
         {{"kv_heads", "must not exceed query_heads"}, {"kv_heads", "must divide query_heads exactly"}}},
        {"kv_heads zero",
         [](TransformerSpec& s) { s.kv_heads = 0; },
         {{"kv_heads", "must be greater than zero"}}},
        {"odd head_dim",
         [](TransformerSpec& s) { s.query_heads = 2, s.kv_heads = 1, s.head_dim = 3, s.model_dim = 6; },
         {{"head_dim", "must be even for RoPE"}}},
        {"unknown position",
         [](TransformerSpec& s) { s.position_kind = 1, s.head_dim = 3, s.model_dim = 12; },
         {{"position.kind", "unknown position encoding"}}},
        {"NaN rope_base",
         [nan](TransformerSpec& s) { s.rope_base = nan; },
         {{"position.rope_base", "must be finite and greater than zero"}}},
        {"zero rope_base",
         [](TransformerSpec& s) { s.rope_base = 0.0; },
         {{"position.rope_base", "must be finite and greater than zero"}}},
        {"infinite rope_base",
         [](TransformerSpec& s) { s.rope_base = std::numeric_limits<double>::infinity(); },
         {{"position.rope_base", "must be finite and greater than zero"}}},
        {"normalisation",
         [](TransformerSpec& s) { s.normalization_kind = 1, s.normalization_epsilon = -1.0; },
         {{"normalization.kind", "unknown normalization"},
          {"normalization.epsilon", "must be finite and greater than zero"}}},
        {"feed-forward and dtypes",
         [](TransformerSpec& s) {
             s.feed_forward = 2, s.weights_dtype = 3, s.activations_dtype = 9, s.kv_cache_dtype = 3;
         },
         {{"feed_forward", "unknown feed-forward kind"},
          {"precision.weights", "unknown dtype"},
          {"precision.activations", "unknown dtype"},
          {"precision.kv_cache", "unknown dtype"}}},
        {"duplicate port name",
         [](TransformerSpec& s) { s.ports[1].name = "tokens"; },
         {{"ports[1].name", "must be unique"}}},
        {"empty names take no part in uniqueness",
         [](TransformerSpec& s) {
             // Port initialisers run name, direction, kind, width, schema. Two ports now have an
             // empty name, yet neither is reported as a duplicate. The added one is otherwise a
             // valid token_ids input of width 1.
             s.ports[0].name = "", s.ports.push_back({"", 0, 0, 1, ""});
         },
         {{"ports[0].name", "must not be empty"}, {"ports[2].name", "must not be empty"}}},
        {"token_ids output of width 2",
         [](TransformerSpec& s) {
             s.ports.push_back({"ids", 1, 0, 2, ""});
         },
         {{"ports[2].width", "token_ids width must be one"},
          {"ports[2].direction", "token_ids must be an input"}}},
        {"unknown direction and kind, zero width",
         [](TransformerSpec& s) {
             s.ports.push_back({"odd", 2, 3, 0, ""});
         },
         {{"ports[2].direction", "unknown direction"},
          {"ports[2].kind", "unknown port kind"},
          {"ports[2].width", "must be greater than zero"}}},
        {"embedding port",
         [](TransformerSpec& s) {
             s.ports.push_back({"vec", 1, 1, 5, ""});
         },
         {{"ports[2].width", "embedding width must equal model_dim"},
          {"ports[2].schema", "embedding ports require a schema"}}},
        {"logits input of the wrong width",
         [](TransformerSpec& s) {
             // This replaces the tiny spec's sole output, so the rule about the whole port list
             // fires too, after the issues of the single ports. Width 3 is compared with the
             // vocabulary of 11.
             s.ports[1] = {"logits", 0, 2, 3, ""};
         },
         {{"ports[1].width", "logits width must equal vocabulary"},
          {"ports[1].direction", "logits must be an output"},
          {"ports", "at least one output port is required"}}},
        {"no input port",
         [](TransformerSpec& s) { s.ports.erase(s.ports.begin()); },
         {{"ports", "at least one input port is required"}}},
        {"parameter count overflow",
         [](TransformerSpec& s) {
             // The logits width must follow the vocabulary, or a width issue would join the
             // overflow. A layer then holds more than 3 * 16 * (2^32 - 1), about 2.06e11
             // parameters, and 2^32 - 1 layers exceed the uint64 limit of about 1.8e19.
             s.vocabulary = 0xFFFFFFFF, s.ports[1].width = 0xFFFFFFFF, s.ffn_dim = 0xFFFFFFFF,
             s.layers = 0xFFFFFFFF;
         },
         {{"dimensions", "parameter count overflows uint64"}}},
    };
    for (const Case& c : cases) {
        TransformerSpec spec = Testing::tinySpec();
        c.change(spec);
        EXPECT_EQ(validateTransformerSpec(spec), c.expected) << c.name;
    }
}

TEST(TransformerSpecText, WritesLengthPrefixedEntriesInOrder) {
    TransformerSpec spec;
    // Settings not assigned in this test, such as rope_base and normalization_epsilon, appear in
    // the expected text with their defaults, so changing a default fails this test too.
    spec.vocabulary = 258;
    spec.context = 16;
    spec.layers = 1;
    spec.model_dim = 8;
    spec.ffn_dim = 12;
    spec.query_heads = 2;
    spec.kv_heads = 1;
    spec.head_dim = 4;
    spec.feed_forward = 0;
    spec.kv_cache_dtype = 2;
    spec.tied_embeddings = false;
    // The second schema contains the semicolon that also ends an entry. Its length prefix of 3
    // tells where the value stops, so the text stays unambiguous.
    spec.ports = {{"in", 0, 0, 1, ""}, {"vec", 1, 1, 8, "s;1"}};
    // An entry holds name length, name, value length and value: vocabulary has 10 letters and 258
    // has 3 digits, giving 10:vocabulary=3:258;. An empty schema is still written, with length 0.
    EXPECT_EQ(
        canonicalTransformerSpec(spec),
        "quelna-transformer-spec-v1;10:vocabulary=3:258;7:context=2:16;6:layers=1:1;9:model_dim=1:8;"
        "7:ffn_dim=2:12;11:query_heads=1:2;8:kv_heads=1:1;8:head_dim=1:4;13:position_kind=1:0;"
        "9:rope_base=5:10000;18:normalization_kind=1:0;21:normalization_epsilon=22:1.0000000000000001e-05;"
        "12:feed_forward=1:0;13:weights_dtype=1:0;17:activations_dtype=1:0;14:kv_cache_dtype=1:2;"
        "15:tied_embeddings=1:0;10:port_count=1:2;"
        "9:port_name=2:in;14:port_direction=1:0;9:port_kind=1:0;10:port_width=1:1;11:port_schema=0:;"
        "9:port_name=3:vec;14:port_direction=1:1;9:port_kind=1:1;10:port_width=1:8;11:port_schema=3:s;1;");
    EXPECT_EQ(transformerSpecHash(spec), Orchestration::stableHash64(canonicalTransformerSpec(spec)));
}

TEST(TransformerSpecText, FormatsBinary64LikePercent17g) {
    // The format keeps 17 significant digits and drops trailing zeros: 0.1 shows its binary
    // rounding and takes 19 characters, while 0.5 is exact and takes 3.
    const std::vector<std::pair<double, std::string>> cases = {
        {10000.0, "9:rope_base=5:10000;"},
        {0.5, "9:rope_base=3:0.5;"},
        {1e22, "9:rope_base=5:1e+22;"},
        {123456.789, "9:rope_base=10:123456.789;"},
        {0.1, "9:rope_base=19:0.10000000000000001;"},
        {1e-300, "9:rope_base=6:1e-300;"},
    };
    for (const auto& [base, entry] : cases) {
        TransformerSpec spec = Testing::tinySpec();
        spec.rope_base = base;
        EXPECT_NE(canonicalTransformerSpec(spec).find(entry), std::string::npos) << entry;
    }
    TransformerSpec spec = Testing::tinySpec();
    spec.normalization_epsilon = 1e-5;
    EXPECT_NE(canonicalTransformerSpec(spec).find("21:normalization_epsilon=22:1.0000000000000001e-05;"),
              std::string::npos);
}

TEST(TransformerSpecText, AgreesWithPrintfOverManyValues) {
    // The loop steps a linear congruential generator that wraps modulo 2^64. The fixed start gives
    // the same values on each run, so a failure can be repeated.
    std::uint64_t bits = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 20000; ++i) {
        bits = bits * 6364136223846793005ULL + 1442695040888963407ULL;
        double value = 0.0;
        std::memcpy(&value, &bits, sizeof value);
        // An exponent of all ones means infinity or NaN, about one pattern in 2048. Negative
        // values stay in, because the text is written without validating the spec.
        if (!std::isfinite(value)) {
            continue;
        }
        // The longest result has 24 characters: a sign, 17 digits, a point and an exponent such as
        // e-308.
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.17g", value);
        TransformerSpec spec = Testing::tinySpec();
        spec.rope_base = value;
        const std::string entry =
            "9:rope_base=" + std::to_string(std::strlen(expected)) + ":" + expected + ";";
        ASSERT_NE(canonicalTransformerSpec(spec).find(entry), std::string::npos) << entry;
    }
}

TEST(TransformerSpecText, HashTellsApartSpecsThatDifferInOneSetting) {
    const TransformerSpec base = Testing::tinySpec();
    TransformerSpec other = base;
    other.ports[0].schema = "x";
    EXPECT_NE(transformerSpecHash(base), transformerSpecHash(other));
    // Starting again from the base leaves epsilon as the one difference. nextafter moves it to the
    // neighbouring double, and 17 digits are enough to give neighbours different texts.
    other = base;
    other.normalization_epsilon = std::nextafter(base.normalization_epsilon, 1.0);
    EXPECT_NE(transformerSpecHash(base), transformerSpecHash(other));
}

TEST(TransformerParameterCount, CountsEmbeddingsOnceWhenTied) {
    // V 11, d 16, f 6, L 2, q 4, k 2, h 4: e = 176; a = 16 + 8 + 8 + 16 = 48, A = 768; F = 96.
    Testing::TinyShape shape;
    shape.tied = true;
    TransformerSpec spec = Testing::tinySpec(shape);
    // A layer is 768 for attention, three feed-forward matrices of 96 and two norms of 16,
    // together 1088. The tied total is then 176 + 2 * 1088 + 16 = 2368.
    const std::uint64_t swigluLayer = 768 + 3 * 96 + 2 * 16;
    EXPECT_EQ(countTransformerParameters(spec), 176 + 2 * swigluLayer + 16);
    spec.tied_embeddings = false;
    EXPECT_EQ(countTransformerParameters(spec), 2 * 176 + 2 * swigluLayer + 16);
    // Feed-forward kind 0 has two matrices instead of three, so a layer drops from 1088 to 992 and
    // the untied total from 2544 to 2352.
    spec.feed_forward = 0;
    EXPECT_EQ(countTransformerParameters(spec), 2 * 176 + 2 * (768 + 2 * 96 + 2 * 16) + 16);
}

TEST(TransformerParameterCount, FirstOverflowEndsTheCount) {
    TransformerSpec spec = Testing::tinySpec();
    // (2^32 - 1)^2 is 2^64 - 2^33 + 1 and still fits in 64 bits, but three times that does not.
    spec.model_dim = 0xFFFFFFFF;
    spec.ffn_dim = 0xFFFFFFFF;
    spec.layers = 1;
    EXPECT_EQ(countTransformerParameters(spec), std::nullopt);  // d·(d·f·3) overflows in the layer
    spec.layers = 0;
    EXPECT_EQ(countTransformerParameters(spec), std::nullopt);  // even though zero layers would count little
    // The large dimensions must go, or the layer would overflow again. Zero layers, which the
    // validator rejects, count as two embedding tables and the final 16, 368 in all.
    spec = Testing::tinySpec();
    spec.layers = 0;
    EXPECT_EQ(countTransformerParameters(spec), 2 * 176 + 16);

    std::uint64_t accumulator = std::numeric_limits<std::uint64_t>::max() - 1;
    // The first add lands exactly on the maximum and succeeds. The second returns false and leaves
    // the accumulator unchanged, with no wrapped sum in it.
    EXPECT_TRUE(checkedAdd(accumulator, 1));
    EXPECT_FALSE(checkedAdd(accumulator, 1));
    EXPECT_EQ(accumulator, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(checkedMultiply(0, std::numeric_limits<std::uint64_t>::max()), 0u);
    // 2^32 * (2^32 - 1) is 2^64 - 2^32 and fits. One more in the second factor gives 2^64, the
    // first value that does not.
    EXPECT_EQ(checkedMultiply(std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1), 0xFFFFFFFF00000000ULL);
    EXPECT_EQ(checkedMultiply(std::uint64_t{1} << 32, std::uint64_t{1} << 32), std::nullopt);
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
