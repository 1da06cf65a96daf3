/*
 * Checks the binary model file by writing weights to bytes, loading them and comparing bit for
 * bit, or by planting faults and matching the refusal. canonicalParts yields an intact file as
 * editable parts; a case alters them and Testing::encodeRaw turns them into bytes. The encoder
 * fills in checksums that a case leaves alone, so a fault reaches the check it is aimed at. Some
 * cases plant several faults, because the order of the loader's checks is part of what they pin.
 * The closing cases also exercise the model's constructor directly.
 */
#include "transformer/transformer_model_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "artifact_builder.hpp"
#include "file_test_model.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "support/error_text.hpp"
#include "transformer/artifact_container.hpp"
#include "transformer/canonical_tensor_names.hpp"
#include "transformer/model_file_format.hpp"
#include "support/transformer/tiny_model.hpp"
#include "transformer/transformer_parameter_count.hpp"
#include "transformer/transformer_spec_text.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Core::Testing::errorOf;
using Testing::Bytes;
using Testing::fileTestSpec;
using Testing::RawArtifact;
using Testing::RawTensor;

TransformerWeights tinyWeights(const TransformerSpec& spec, std::uint64_t seed) {
    return Testing::tinyWeights(spec, seed, true);
}

// Values are taken as bit patterns in canonical tensor order, so a comparison also tells 0.0 from
// -0.0.
std::vector<std::uint64_t> bitsOf(const TransformerWeights& weights) {
    std::vector<std::uint64_t> bits;
    for (const auto& named : canonicalTensorNames(weights)) {
        for (const double value : named.second.get().values()) {
            bits.push_back(std::bit_cast<std::uint64_t>(value));
        }
    }
    return bits;
}

// The canonical file of a tiny model, as raw parts a case can rearrange.
RawArtifact canonicalParts(const TransformerSpec& spec, const TransformerWeights& weights,
                           std::optional<std::string> binding = std::nullopt) {
    // The two empty members are the tensors, filled below, and the manifest tail, which a version
    // 1 file has to leave empty.
    RawArtifact artifact{
        kModelFileMagic, kModelFileVersion, transformerSpecHash(spec), std::move(binding), {}, {}};
    for (const auto& [name, tensor] : canonicalTensorNames(weights)) {
        artifact.tensors.push_back(Testing::rawTensor(name, tensor.get()));
    }
    return artifact;
}

// Builds what version 2 carries after the tensor directory: one marker byte, then the encoded
// text. The loader accepts marker 1 and refuses 2.
Bytes provenanceTail(std::uint8_t marker, std::string_view text) {
    Bytes tail{marker};
    appendArtifactText(tail, text);
    return tail;
}

TEST(TransformerModelFile, SerializeLoadRoundTripKeepsWeightsBindingProvenanceAndChecksum) {
    for (const bool tied : {true, false}) {
        for (const std::optional<std::string>& provenance :
             {std::optional<std::string>{}, std::optional<std::string>{"from v0"}}) {
            const TransformerSpec spec = fileTestSpec(tied);
            const TransformerModel built(spec, tinyWeights(spec, 3), "0123456789abcdef", provenance);
            const Bytes file =
                serializeTransformerModel(spec, built.weights(), built.tokenizerBinding(), provenance);

            // The checksum is FNV over the whole file with bytes 32 to 39 zeroed, not skipped.
            Bytes zeroed = file;
            std::fill(zeroed.begin() + 32, zeroed.begin() + 40, 0);
            // The model was built in memory before this file was written, so equal values mean
            // that its checksum is that of the file it serializes to.
            EXPECT_EQ(built.checksum(), Orchestration::stableHash64(zeroed));
            EXPECT_EQ(loadLe64(file.data() + 32), built.checksum());
            // Provenance decides the version stored at byte 8: 2 when it is present, 1 otherwise.
            EXPECT_EQ(loadLe16(file.data() + 8), provenance ? 2 : 1);

            const auto loaded = loadTransformerModel(file, spec, "0123456789abcdef", {});
            EXPECT_EQ(loaded->checksum(), built.checksum());
            EXPECT_EQ(bitsOf(loaded->weights()), bitsOf(built.weights()));
            EXPECT_EQ(loaded->weights().layers.size(), 2u);
            EXPECT_EQ(loaded->weights().output_embedding.values().empty(), tied);
            EXPECT_EQ(loaded->tokenizerBinding(), "0123456789abcdef");
            EXPECT_EQ(loaded->provenance(), provenance);
            EXPECT_EQ(transformerSpecHash(loaded->spec()), transformerSpecHash(spec));
            // Writing the loaded model again has to reproduce the input byte for byte, so nothing
            // in the file may be lost or reordered by loading.
            EXPECT_EQ(
                serializeTransformerModel(spec, loaded->weights(), loaded->tokenizerBinding(), provenance),
                file);
        }
    }
}

TEST(TransformerModelFile, CanonicalNamesAndLayout) {
    const TransformerSpec spec = fileTestSpec(false);
    const TransformerWeights weights = tinyWeights(spec, 1);
    const auto tensors = canonicalTensorNames(weights);
    std::vector<std::string> names;
    for (const auto& named : tensors) {
        names.push_back(named.first);
    }
    // Three tensors outside the layers and nine in each of two layers make 21. Tying drops
    // output_embedding, which gives the 20 checked further down.
    ASSERT_EQ(names.size(), 3u + 9 * 2);
    EXPECT_EQ(names.front(), "token_embedding");
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.begin() + 10),
              (std::vector<std::string>{"layers.0.attention_norm", "layers.0.query", "layers.0.key",
                                        "layers.0.value", "layers.0.attention_output", "layers.0.ffn_norm",
                                        "layers.0.ffn_gate", "layers.0.ffn_up", "layers.0.ffn_down"}));
    EXPECT_EQ(names[10], "layers.1.attention_norm");
    EXPECT_EQ(names[names.size() - 2], "final_norm");
    EXPECT_EQ(names.back(), "output_embedding");
    EXPECT_EQ(canonicalTensorNames(tinyWeights(fileTestSpec(true), 1)).size(), 2u + 9 * 2);

    // Directory in canonical order, payload back to back from 0.
    const Bytes file = serializeTransformerModel(spec, weights, std::nullopt, std::nullopt);
    const ArtifactHeader header = readArtifactHeader(file, kModelFileMagic, {}, 2);
    // The manifest follows the 40-byte header, whose last eight bytes are the checksum. The cursor
    // must end up empty, since version 1 has nothing after the directory.
    ArtifactCursor cursor{std::span(file).subspan(40, header.manifestLength)};
    std::uint64_t specHash = 0;
    std::optional<std::string> binding;
    const auto entries = readModelManifest(cursor, {}, specHash, binding);
    EXPECT_EQ(cursor.remaining(), 0u);
    // Running end of the previous tensor. Each entry must start there and the final sum must equal
    // the payload length, so a gap, an overlap or trailing bytes would fail.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, names[i]);
        EXPECT_EQ(entries[i].dims, tensors[i].second.get().shape());
        EXPECT_EQ(entries[i].offset, offset);
        offset += entries[i].byteCount;
    }
    EXPECT_EQ(offset, header.payloadLength);
    // d 16 = 4 query heads of width 4, 2 KV heads, F 6.
    EXPECT_EQ(entries[2].dims, (std::vector<std::uint64_t>{16, 16}));  // query [Q*H, d]
    // Index 0 is token_embedding and 1 the first attention norm, so layer 0's key sits at 3. It
    // has 2 * 4 = 8 rows against the query's 4 * 4 = 16, because there are fewer KV heads.
    EXPECT_EQ(entries[3].dims, (std::vector<std::uint64_t>{8, 16}));   // key [K*H, d]
    EXPECT_EQ(entries[7].dims, (std::vector<std::uint64_t>{6, 16}));   // ffn_gate [F, d]
    EXPECT_EQ(entries[9].dims, (std::vector<std::uint64_t>{16, 6}));   // ffn_down [d, F]
}

TEST(TransformerModelFile, GappedPayloadLoadsAndKeepsItsOwnChecksum) {
    const TransformerSpec spec = fileTestSpec();
    const TransformerWeights weights = tinyWeights(spec, 5);
    RawArtifact parts = canonicalParts(spec, weights);
    // Unused bytes before two tensors, 3 + 8 = 11 in all, as the size check below expects. The
    // loader accepts such gaps although the serializer writes none.
    parts.tensors[1].gapBefore = 3;
    parts.tensors.back().gapBefore = 8;
    const Bytes gapped = Testing::encodeRaw(parts);
    const Bytes canonical = serializeTransformerModel(spec, weights, std::nullopt, std::nullopt);
    ASSERT_EQ(gapped.size(), canonical.size() + 11);

    const auto model = loadTransformerModel(gapped, spec, std::nullopt, {});
    // The checksum belongs to the bytes that were loaded, gaps included, and is not recomputed
    // from the canonical form. Equal weights can therefore carry different checksums.
    EXPECT_EQ(model->checksum(), artifactChecksum(gapped));
    EXPECT_NE(model->checksum(), artifactChecksum(canonical));
    EXPECT_EQ(bitsOf(model->weights()), bitsOf(weights));
}

TEST(TransformerModelFile, Version2LoadsWithTheMigratedVocabularyHash) {
    const TransformerSpec expected = fileTestSpec();
    TransformerSpec migrated = expected;
    // The stored hash is taken over a spec with vocabulary 16 - 13 = 3, while the tensors already
    // have the expected size of 16. The port width is lowered with the vocabulary so that both
    // describe the same older spec.
    migrated.vocabulary -= 13;
    migrated.ports[1].width -= 13;
    RawArtifact parts = canonicalParts(expected, tinyWeights(expected, 2));
    parts.specHash = transformerSpecHash(migrated);
    parts.version = 2;
    parts.manifestTail = provenanceTail(1, "migrated from vocabulary 3");

    const auto model = loadTransformerModel(Testing::encodeRaw(parts), expected, std::nullopt, {});
    EXPECT_EQ(model->spec().vocabulary, 16u);
    EXPECT_EQ(model->spec().ports[1].width, 16u);
    EXPECT_EQ(model->provenance(), "migrated from vocabulary 3");

    // The same hash is refused under version 1, so the allowance depends on the version. The tail
    // is cleared because version 1 would otherwise fail on trailing bytes.
    parts.version = 1;
    parts.manifestTail.clear();
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { loadTransformerModel(Testing::encodeRaw(parts), expected, std::nullopt, {}); }),
              "model spec hash mismatch");
}

TEST(TransformerModelFile, LoaderFaultsInCheckOrder) {
    // The spec is untied, so output_embedding is the last tensor, the one that pop_back and back()
    // refer to in the cases.
    const TransformerSpec spec = fileTestSpec(false);
    const TransformerWeights weights = tinyWeights(spec, 9);
    const std::optional<std::string> binding = "00000000000000aa";
    struct Case {
        const char* name;
        std::function<void(RawArtifact&)> change;
        std::string message;
        std::optional<std::string> expectedBinding = "00000000000000aa";
    };
    // Overwrites the eight bytes of one value and leaves the tensor's hash field alone. While that
    // field is unset the encoder hashes the changed bytes, so the loader gets past the hash check
    // and judges the value.
    const auto setValue = [](RawTensor& tensor, std::size_t index, double value) {
        const Bytes bytes = Testing::f64Bytes({value});
        std::copy(bytes.begin(), bytes.end(), tensor.bytes.begin() + 8 * index);
    };
    // A version-2 file with the given manifest tail.
    const auto version2 = [](Bytes tail) {
        return [tail](RawArtifact& a) {
            a.version = 2;
            a.manifestTail = tail;
        };
    };
    // The encoded text loses its final byte, so the reader runs out of data before the text is
    // complete.
    Bytes shortProvenance = provenanceTail(1, "pq");
    shortProvenance.pop_back();
    Bytes longProvenance = provenanceTail(1, "p");
    longProvenance.push_back(0);
    // Each expected message names the first check that fails. The entries expecting no error mark
    // the accepted edges: all-zero weights and the smallest subnormal value.
    const std::vector<Case> cases = {
        {"all zero weights",
         [](RawArtifact& a) {
             for (RawTensor& t : a.tensors)
                 std::fill(t.bytes.begin(), t.bytes.end(), 0);
         },
         "<no error>"},
        {"subnormal weight",
         [&](RawArtifact& a) { setValue(a.tensors[4], 1, std::numeric_limits<double>::denorm_min()); },
         "<no error>"},
        {"v1 with provenance bytes", [](RawArtifact& a) { a.manifestTail = provenanceTail(1, "p"); },
         "model manifest has trailing bytes"},
        {"v2 without provenance", [](RawArtifact& a) { a.version = 2; }, "truncated transformer artifact"},
        {"v2 with a wrong marker", version2(provenanceTail(2, "p")), "migrated model provenance is missing"},
        {"v2 with a short provenance", version2(shortProvenance), "truncated transformer artifact"},
        {"v2 with an empty provenance", version2(provenanceTail(1, "")),
         "migrated model provenance is empty"},
        {"v2 with a byte after the provenance", version2(longProvenance),
         "model manifest has trailing bytes"},
        {"version 3", [](RawArtifact& a) { a.version = 3; }, "unknown artifact version"},
        {"spec hash", [](RawArtifact& a) { a.specHash ^= 1; }, "model spec hash mismatch"},
        // Precedence: the spec hash is judged before the binding.
        {"spec hash and binding",
         [](RawArtifact& a) {
             a.specHash ^= 1;
             a.binding.reset();
         },
         "model spec hash mismatch"},
        {"binding absent in the file", [](RawArtifact& a) { a.binding.reset(); },
         "model tokenizer binding mismatch"},
        {"binding absent for the caller", [](RawArtifact&) {}, "model tokenizer binding mismatch",
         std::nullopt},
        {"binding differs", [](RawArtifact& a) { a.binding = "00000000000000ab"; },
         "model tokenizer binding mismatch"},
        {"overlapping ranges before a missing tensor",
         [](RawArtifact& a) {
             // Two faults at once: the directory is one short and holds token_embedding twice. The
             // repeated name is reported, so duplicates are looked for before completeness.
             a.tensors.pop_back();
             a.tensors[1].name = "token_embedding";
         },
         "artifact tensor name is duplicated"},
        {"missing tensor", [](RawArtifact& a) { a.tensors.erase(a.tensors.begin() + 5); },
         "model tensor directory is incomplete"},
        {"missing output embedding", [](RawArtifact& a) { a.tensors.pop_back(); },
         "model tensor directory is incomplete"},
        {"extra tensor",
         [](RawArtifact& a) {
             a.tensors.push_back(Testing::rawTensor("extra", DenseTensor({1}, 0.0, true)));
         },
         "model tensor directory is incomplete"},
        {"permuted tensors", [](RawArtifact& a) { std::swap(a.tensors[2], a.tensors[3]); },
         "model tensor identity mismatch"},
        {"wrong dtype",
         [](RawArtifact& a) {
             RawTensor& t = a.tensors[1];
             t.dtype = ArtifactDType::UInt32;
             // UInt32 takes 4 bytes a value, so the count is derived from the byte length; 16
             // doubles in 128 bytes would become 32 values. With sizes that agree, the type is the
             // fault left to find.
             t.dims = {t.bytes.size() / 4};
         },
         "model tensor identity mismatch"},
        {"transposed shape",
         [](RawArtifact& a) {
             // The key tensor is 8 by 16. Swapping the two keeps 128 values and the same byte
             // count, so it takes the shape comparison to notice.
             a.tensors[3].dims = {16, 8};
         },
         "model tensor shape mismatch"},
        {"tensor hash", [](RawArtifact& a) { a.tensors[7].hash = 0; }, "model tensor checksum mismatch"},
        // The hash is checked before the values, so a stale hash over a bad value names the hash.
        {"NaN under a stale hash",
         [&](RawArtifact& a) {
             // The order matters: the hash is fixed over the good bytes first, and only then is
             // the value replaced.
             a.tensors[7].hash = Orchestration::stableHash64(a.tensors[7].bytes);
             setValue(a.tensors[7], 0, std::nan(""));
         },
         "model tensor checksum mismatch"},
        {"NaN weight", [&](RawArtifact& a) { setValue(a.tensors[7], 3, std::nan("")); },
         "model tensor contains NaN/Inf"},
        {"infinite weight", [&](RawArtifact& a) { setValue(a.tensors.back(), 0, -INFINITY); },
         "model tensor contains NaN/Inf"},
    };
    for (const Case& c : cases) {
        RawArtifact parts = canonicalParts(spec, weights, binding);
        c.change(parts);
        const Bytes file = Testing::encodeRaw(parts);
        EXPECT_EQ(
            errorOf<std::invalid_argument>([&] { loadTransformerModel(file, spec, c.expectedBinding, {}); }),
            c.message)
            << c.name;
    }
}

TEST(TransformerModelFile, ChecksumFaultComesBeforeEveryLaterFault) {
    const TransformerSpec spec = fileTestSpec();
    const TransformerWeights weights = tinyWeights(spec, 9);
    // The first entry adds no fault and serves as the baseline. The others reach progressively
    // later checks, from the manifest tail through spec hash, binding and directory to tensor
    // hashes and values.
    const std::vector<std::function<void(RawArtifact&)>> laterFaults = {
        [](RawArtifact&) {},
        [](RawArtifact& a) { a.manifestTail = {1}; },
        [](RawArtifact& a) { a.specHash ^= 1; },
        [](RawArtifact& a) { a.binding = "x"; },
        [](RawArtifact& a) { a.tensors[1].name = ""; },
        [](RawArtifact& a) { a.tensors.pop_back(); },
        [](RawArtifact& a) { std::swap(a.tensors[2], a.tensors[3]); },
        [](RawArtifact& a) { a.tensors[4].hash = 0; },
        [](RawArtifact& a) {
            // Little-endian doubles keep sign and exponent in their last two bytes. 0x7F and 0xF0
            // set all exponent bits, which gives an infinity or a NaN whatever the other six bytes
            // hold.
            a.tensors[4].bytes[7] = 0x7F;
            a.tensors[4].bytes[6] = 0xF0;
        },
    };
    for (std::size_t i = 0; i < laterFaults.size(); ++i) {
        RawArtifact parts = canonicalParts(spec, weights);
        parts.tensors[3].gapBefore = 2;
        laterFaults[i](parts);
        // Byte 33 lies inside the stored checksum and byte 60 in the manifest behind the header,
        // so the stored value and the hashed content are each disturbed in turn.
        for (const std::size_t corrupt : {std::size_t{33}, std::size_t{60}}) {
            Bytes file = Testing::encodeRaw(parts);
            // Flipped after encoding, because the encoder would otherwise write a checksum that
            // matches the damage.
            file[corrupt] ^= 0x10;
            EXPECT_EQ(
                errorOf<std::invalid_argument>([&] { loadTransformerModel(file, spec, std::nullopt, {}); }),
                "artifact global checksum mismatch")
                << "fault " << i << ", byte " << corrupt;
        }
    }
}

TEST(TransformerModelFile, ExpectedSpecIsJudgedBeforeTheFile) {
    TransformerSpec invalid = fileTestSpec();
    // Three KV heads cannot divide four query heads evenly. The file passed is empty and would
    // fail by itself, so the message shows that the spec is judged first.
    invalid.kv_heads = 3;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { loadTransformerModel({}, invalid, std::nullopt, {}); }),
              "expected model spec is invalid");

    // Above 134217728 parameters with the system's limits; the empty file is never looked at.
    TransformerSpec large = fileTestSpec();
    // 2^25 ids times width 16 is 2^29 values in the token embedding alone, four times the limit of
    // 2^27.
    large.vocabulary = 1U << 25;
    // The port width follows the vocabulary to keep the spec consistent, so that its size is the
    // fault reported.
    large.ports[1].width = large.vocabulary;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { loadTransformerModel({}, large, std::nullopt, {}); }),
              "expected model exceeds configured allocation limit");
}

TEST(TransformerModelFile, AllocationLimitAtItsBoundary) {
    for (const TransformerFeedForward kind : {TransformerFeedForward::SwiGlu, TransformerFeedForward::Gelu}) {
        const TransformerSpec spec = fileTestSpec(true, kind);
        const Bytes file = serializeTransformerModel(spec, tinyWeights(spec, 4), std::nullopt, std::nullopt);
        // The file holds every parameter, GELU's unused gates too.
        std::uint64_t parameters = *countTransformerParameters(spec);
        if (kind == TransformerFeedForward::Gelu) {
            // The parameter count leaves out the gates, but the payload stores them: with 2
            // layers, F 6 and d 16 that is 2 * 6 * 16 = 192 more values. The cast makes the
            // product 64-bit from the first factor on.
            parameters += std::uint64_t{spec.layers} * spec.ffn_dim * spec.model_dim;
        }
        const std::uint64_t payload = loadLe64(file.data() + 24);
        EXPECT_EQ(payload, 8 * parameters);

        TransformerArtifactLimits limits;
        // For p parameters, (8p + 7) / 8 rounds down to p, so the allocation check passes. The
        // file adds a header and manifest to its 8p payload bytes and fails on size instead.
        limits.maxFileBytes = 8 * parameters + 7;  // admits exactly the count; the file itself is larger
        EXPECT_EQ(
            errorOf<std::invalid_argument>([&] { loadTransformerModel(file, spec, std::nullopt, limits); }),
            "artifact exceeds file size limit");
        // One byte below 8p leaves room for only p - 1 parameters. The file is too large here as
        // well, so the message shows that the allocation check comes first.
        limits.maxFileBytes = 8 * parameters - 1;
        EXPECT_EQ(
            errorOf<std::invalid_argument>([&] { loadTransformerModel(file, spec, std::nullopt, limits); }),
            "expected model exceeds configured allocation limit");
    }
}

TEST(TransformerModel, TrialForwardPassRefusesWeightsThatOverflow) {
    const TransformerSpec spec = fileTestSpec();
    TransformerWeights weights = tinyWeights(spec, 1);
    // Finite weights whose query projection overflows.
    for (double& value : weights.layers[0].attention_norm.values()) {
        value = 1e10;
    }
    // 1e10 times 1e300 is 1e310, beyond the largest double of about 1.8e308. Each weight is finite
    // by itself, so the NaN/Inf check lets it through and it takes a forward pass to expose the
    // overflow.
    for (double& value : weights.layers[0].query.values()) {
        value = 1e300;
    }
    const Bytes file = serializeTransformerModel(spec, weights, std::nullopt, std::nullopt);
    // Loading a file and constructing from weights must both refuse; the wording of the error is
    // left open. The weights are moved away only in the second check, after the file has been
    // written from them.
    EXPECT_NE(errorOf<std::domain_error>([&] { loadTransformerModel(file, spec, std::nullopt, {}); }),
              "<no error>");
    EXPECT_NE(errorOf<std::domain_error>(
                  [&] { TransformerModel(spec, std::move(weights), std::nullopt, std::nullopt); }),
              "<no error>");
}

TEST(TransformerModel, ConstructorRefusesEmptyProvenanceAndFileHeaderFaultsPass) {
    const TransformerSpec spec = fileTestSpec();
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { TransformerModel(spec, tinyWeights(spec, 1), std::nullopt, ""); }),
              "model provenance cannot be empty");
    Bytes file = serializeTransformerModel(spec, tinyWeights(spec, 1), std::nullopt, std::nullopt);
    // The changed byte also makes the global checksum wrong, so the message shows that the magic
    // is judged before the checksum.
    file[0] = 'X';
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { loadTransformerModel(file, spec, std::nullopt, {}); }),
              "artifact magic mismatch");
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
