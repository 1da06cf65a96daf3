/*
 * Drives a session through its setters, saves it to bytes, loads them back and compares the
 * outcome bit for bit. A second path builds the same file from raw parts, so that chosen fields
 * can be damaged and the loader's message checked. steppedSession and SessionParts must describe
 * the same state, and TestPartsMatchTheWriter holds them together. After a refusal the target
 * session must still have its earlier contents. The tiny model takes at most 8 positions and token
 * ids below 16, which the limit cases rely on.
 */
#include "transformer/transformer_session.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "artifact_builder.hpp"
#include "file_test_model.hpp"
#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "support/error_text.hpp"
#include "transformer/artifact_container.hpp"
#include "transformer/session_file_format.hpp"
#include "transformer/transformer_session_file.hpp"
#include "transformer/transformer_spec_text.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Core::Testing::errorOf;
using Orchestration::appendLe32;
using Orchestration::appendLe64;
using Testing::Bytes;
using Testing::fileTestModel;
using Testing::RawArtifact;
using Testing::RawTensor;

constexpr const char* kBinding = "0123456789abcdef";

// Fills two values per position in steps of 0.125, which binary floating point holds exactly.
// Three positions give 6 doubles, or 48 bytes, and the cache limit cases count on that size.
DenseTensor kvTensor(std::uint64_t positions, double first) {
    DenseTensor tensor({1, positions, 1, 2}, 0.0, false);
    for (std::size_t i = 0; i < tensor.values().size(); ++i) {
        tensor.values()[i] = first + 0.125 * static_cast<double>(i);
    }
    return tensor;
}

// Puts the shape ahead of the values, so equal numbers under different shapes do not match.
// Comparing bits also tells -0.0 from 0.0 and lets a NaN equal itself.
std::vector<std::uint64_t> bitsOf(const std::vector<DenseTensor>& tensors) {
    std::vector<std::uint64_t> bits;
    for (const DenseTensor& tensor : tensors) {
        bits.insert(bits.end(), tensor.shape().begin(), tensor.shape().end());
        for (const double value : tensor.values()) {
            bits.push_back(std::bit_cast<std::uint64_t>(value));
        }
    }
    return bits;
}

// A session of a tokenizer-bound tiny model three tokens in, with a four-tensor cache and tokenizer state.
TransformerSession steppedSession(const std::shared_ptr<const TransformerModel>& model) {
    // The model must be tokenizer-bound, or setTokenizerState below refuses the bytes. A value
    // changed here must be changed in SessionParts as well.
    TransformerSession session(model, 99);
    session.setInputTokens({3, 15, 0});
    session.advancePosition(3);
    std::vector<DenseTensor> cache;
    for (int j = 0; j < 4; ++j) {
        cache.push_back(kvTensor(3, -1.0 + j));
    }
    session.setKvCache(std::move(cache));
    session.setTokenizerState({0xB7, 0x00, 0x42});
    session.setRandomState(0x2000001, 7);
    return session;
}

void expectSameState(const TransformerSession& a, const TransformerSession& b) {
    EXPECT_EQ(a.position(), b.position());
    EXPECT_EQ(a.randomState(), b.randomState());
    EXPECT_EQ(a.draws(), b.draws());
    EXPECT_EQ(a.inputTokens(), b.inputTokens());
    EXPECT_EQ(a.tokenizerState(), b.tokenizerState());
    EXPECT_EQ(bitsOf(a.kvCache()), bitsOf(b.kvCache()));
}

TEST(TransformerSession, FreshSessionRoundTripsThroughATwoEntryFile) {
    const auto model = fileTestModel(1);
    for (const std::uint64_t seed : {0ULL, 5ULL}) {
        const TransformerSession fresh(model, seed);
        // Seed 0 is stored as 1, because xorshift maps a zero state to zero and would never leave
        // it.
        EXPECT_EQ(fresh.randomState(), seed == 0 ? 1u : seed);
        const Bytes file = saveTransformerSession(fresh);

        const ArtifactHeader header = readArtifactHeader(file, kSessionFileMagic, {}, 1);
        // The manifest starts after a 40-byte header; cutting the span to manifestLength keeps the
        // cursor out of what follows.
        ArtifactCursor cursor{std::span(file).subspan(40, header.manifestLength)};
        std::uint64_t specHash = 0;
        std::optional<std::string> binding;
        const auto entries = readModelManifest(cursor, {}, specHash, binding);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].name, "input_tokens");
        // This is one dimension of extent zero, not an empty list of dimensions: an empty session
        // still writes both entries.
        EXPECT_EQ(entries[0].dims, std::vector<std::uint64_t>{0});
        EXPECT_EQ(entries[1].name, "tokenizer_state");
        EXPECT_EQ(entries[1].dims, std::vector<std::uint64_t>{0});
        // Hashing no bytes returns the starting basis unchanged.
        EXPECT_EQ(entries[1].hash, Orchestration::kStableHashBasis);
        EXPECT_EQ(header.payloadLength, 0u);

        TransformerSession loaded(model, 1234);
        // Gives the target a token besides its different seed, so the load has to replace old
        // contents, here with an empty list.
        loaded.setInputTokens({1});
        loadTransformerSession(loaded, file, {});
        expectSameState(loaded, fresh);
        EXPECT_EQ(loaded.randomState(), seed == 0 ? 1u : seed);
        EXPECT_EQ(loaded.draws(), 0u);
    }
}

TEST(TransformerSession, SteppedSessionRoundTripsBitForBit) {
    const auto model = fileTestModel(1, kBinding);
    const TransformerSession saved = steppedSession(model);
    const Bytes file = saveTransformerSession(saved);
    TransformerSession loaded(model, 1);
    loadTransformerSession(loaded, file, {});
    expectSameState(loaded, saved);
    // Saving the loaded session must give the same bytes again, so the load has lost nothing that
    // the writer stores.
    EXPECT_EQ(saveTransformerSession(loaded), file);
}

TEST(TransformerSession, SettersRefuseWithTheirExceptionTypesAndKeepTheSession) {
    const auto unbound = fileTestModel(1);
    TransformerSession session(unbound, 3);
    session.setInputTokens({1, 2});
    session.advancePosition(2);
    std::vector<DenseTensor> nan;
    nan.push_back(kvTensor(1, 0.0));
    nan.push_back(kvTensor(1, 0.0));
    // The bad value sits in the second tensor, so a check of the first alone would miss it.
    nan[1].values()[1] = std::nan("");
    std::vector<DenseTensor> inf;
    inf.push_back(kvTensor(1, -INFINITY));

    EXPECT_EQ(errorOf<std::invalid_argument>([] { TransformerSession(nullptr, 1); }),
              "session requires a model");
    EXPECT_EQ(errorOf<std::out_of_range>([&] { session.advancePosition(7); }),
              "session position exceeds context");
    // 2 + (2^64 - 1) wraps to 1, which would pass the context check, so the overflow needs its own
    // test and is reported with another exception type.
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { session.advancePosition(std::numeric_limits<std::uint64_t>::max()); }),
              "artifact offset overflows");
    EXPECT_EQ(errorOf<std::out_of_range>([&] { session.setInputTokens(std::vector<std::uint32_t>(9, 1)); }),
              "session input exceeds context");
    // Id 1 is valid and 16 is the first invalid id. The list is refused whole: the session still
    // holds {1, 2} further down.
    EXPECT_EQ(errorOf<std::out_of_range>([&] {
                  session.setInputTokens({1, 16});
              }),
              "session token exceeds vocabulary");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { session.setKvCache(std::move(nan)); }),
              "session cache contains NaN/Inf");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { session.setKvCache(std::move(inf)); }),
              "session cache contains NaN/Inf");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { session.setTokenizerState({1}); }),
              "tokenizer state requires a tokenizer-bound model");
    EXPECT_EQ(session.position(), 2u);
    EXPECT_EQ(session.inputTokens(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(session.kvCache().empty());

    // The boundaries are accepted.
    session.setTokenizerState({});
    EXPECT_TRUE(session.tokenizerState().empty());
    // Advancing by zero is allowed, also once 2 + 6 = 8 has filled the context exactly.
    session.advancePosition(0);
    session.advancePosition(6);
    EXPECT_EQ(session.position(), 8u);
    session.advancePosition(0);
    session.setInputTokens(std::vector<std::uint32_t>(8, 15));
    EXPECT_EQ(session.inputTokens().size(), 8u);
}

// A session file as raw parts, starting from what saveTransformerSession writes for steppedSession.
struct SessionParts {
    explicit SessionParts(const TransformerModel& model) {
        artifact.magic = kSessionFileMagic;
        artifact.specHash = transformerSpecHash(model.spec());
        artifact.binding = model.tokenizerBinding();
        RawTensor tokens;
        tokens.name = "input_tokens";
        tokens.dtype = ArtifactDType::UInt32;
        tokens.dims = {3};
        // Four little-endian bytes per token put token n at byte 4n, which later cases use to
        // patch a single id.
        for (const std::uint32_t token : {3U, 15U, 0U}) {
            appendLe32(tokens.bytes, token);
        }
        RawTensor state;
        state.name = "tokenizer_state";
        state.dtype = ArtifactDType::UInt8;
        state.dims = {3};
        state.bytes = {0xB7, 0x00, 0x42};
        // The order matters: tokens at index 0, tokenizer state at 1, cache tensors from 2 on.
        artifact.tensors = {tokens, state};
        for (int j = 0; j < 4; ++j) {
            artifact.tensors.push_back(Testing::rawTensor("kv." + std::to_string(j), kvTensor(3, -1.0 + j)));
        }
        modelChecksum = model.checksum();
        // The numeric policy field carries the spec hash a second time; the comparison with the
        // writer below confirms it.
        numericPolicy = artifact.specHash;
    }

    Bytes encode() {
        // Clearing first lets encode() run again on the same parts without piling up tails.
        artifact.manifestTail.clear();
        // The order of these seven 64-bit fields is part of the file format. A 32-bit cache count
        // follows, then the surplus bytes of a case that wants them.
        for (const std::uint64_t field :
             {modelChecksum, numericPolicy, position, randomState, draws, tokenCount, stateBytes}) {
            appendLe64(artifact.manifestTail, field);
        }
        appendLe32(artifact.manifestTail, kvCount);
        artifact.manifestTail.insert(artifact.manifestTail.end(), extraTail.begin(), extraTail.end());
        return Testing::encodeRaw(artifact);
    }

    RawArtifact artifact;
    // The numbers from here to kvCount are claims written to the manifest tail. They do not follow
    // changes to the tensors, so a case can make the two disagree.
    std::uint64_t modelChecksum = 0;
    std::uint64_t numericPolicy = 0;
    std::uint64_t position = 3;
    std::uint64_t randomState = 0x2000001;
    std::uint64_t draws = 7;
    std::uint64_t tokenCount = 3;
    std::uint64_t stateBytes = 3;
    std::uint32_t kvCount = 4;
    Bytes extraTail;
};

TEST(TransformerSessionFile, TestPartsMatchTheWriter) {
    const auto model = fileTestModel(1, kBinding);
    // If this fails, the refusals in the next test prove little, since their files would differ
    // from written ones in more than the intended fault.
    EXPECT_EQ(SessionParts(*model).encode(), saveTransformerSession(steppedSession(model)));
}

TEST(TransformerSessionFile, LoaderFaultsInCheckOrderLeaveTheSessionUnchanged) {
    const auto model = fileTestModel(1, kBinding);
    const auto unbound = fileTestModel(1);
    const auto sibling = fileTestModel(2, kBinding);  // same spec and binding, other weights
    TransformerArtifactLimits tight;
    tight.maxSessionTokens = 2;
    struct Case {
        const char* name;
        std::function<void(SessionParts&)> change;
        std::string message;
        std::shared_ptr<const TransformerModel> into = nullptr;
        TransformerArtifactLimits limits = {};
    };
    // Cache entry j sits at index 2 + j, behind the tokens and the tokenizer state.
    const auto setKv = [](SessionParts& p, std::size_t j, std::string name, ArtifactDType dtype) {
        p.artifact.tensors[2 + j].name = std::move(name);
        p.artifact.tensors[2 + j].dtype = dtype;
    };
    // An expected message belongs to the first check that fails. A claim of 2^40 tokens also
    // disagrees with the three-token entry, yet the limit message is expected, so counts must be
    // bounded before entries are compared with them.
    const std::vector<Case> cases = {
        {"three KV tensors",
         [](SessionParts& p) {
             // The count in the tail goes down with the tensors. Three are then accepted, so the
             // loader does not insist on four.
             p.artifact.tensors.pop_back();
             p.kvCount = 3;
         },
         "<no error>"},
        {"magic", [](SessionParts& p) { p.artifact.magic = "QUELCTM1"; }, "artifact magic mismatch"},
        {"version 2", [](SessionParts& p) { p.artifact.version = 2; }, "unknown artifact version"},
        {"trailing manifest byte", [](SessionParts& p) { p.extraTail = {0}; },
         "session manifest has trailing bytes"},
        {"another model's session", [](SessionParts&) {}, "session model mismatch", sibling},
        {"spec hash", [](SessionParts& p) { p.artifact.specHash ^= 1; }, "session model mismatch"},
        {"binding absent", [](SessionParts& p) { p.artifact.binding.reset(); }, "session tokenizer mismatch"},
        {"binding differs", [](SessionParts& p) { p.artifact.binding = "0123456789abcdee"; },
         "session tokenizer mismatch"},
        {"numeric policy", [](SessionParts& p) { p.numericPolicy ^= 1; }, "session numeric policy mismatch"},
        {"2^40 tokens claimed", [](SessionParts& p) { p.tokenCount = 1ULL << 40; },
         "session state exceeds configured limit"},
        {"tokens over the session limit", [](SessionParts&) {}, "session state exceeds configured limit",
         nullptr, tight},
        {"tokens over the context", [](SessionParts& p) { p.tokenCount = 9; },
         "session state exceeds configured limit"},
        {"position over the context", [](SessionParts& p) { p.position = 9; },
         "session state exceeds configured limit"},
        {"2^40 state bytes claimed", [](SessionParts& p) { p.stateBytes = 1ULL << 40; },
         "session state exceeds configured limit"},
        {"KV count over the tensor limit", [](SessionParts& p) { p.kvCount = 100001; },
         "session state exceeds configured limit"},
        {"directory checked after the counts", [](SessionParts& p) { p.artifact.tensors[1].dims = {4}; },
         "artifact tensor byte count mismatch"},
        {"three entries more than the tail says", [](SessionParts& p) { p.kvCount = 1; },
         "session input manifest mismatch"},
        {"token count differs", [](SessionParts& p) { p.tokenCount = 2; }, "session input manifest mismatch"},
        {"tokens as bytes",
         [](SessionParts& p) {
             // Three tokens of 4 bytes become 12 single bytes, so the byte count still agrees and
             // the type is what fails.
             p.artifact.tensors[0].dtype = ArtifactDType::UInt8;
             p.artifact.tensors[0].dims = {12};
         },
         "session input manifest mismatch"},
        {"tokens of rank 2",
         [](SessionParts& p) {
             // 3 * 1 is still three tokens; the extra dimension alone is refused.
             p.artifact.tensors[0].dims = {3, 1};
         },
         "session input manifest mismatch"},
        {"state entry renamed", [](SessionParts& p) { p.artifact.tensors[1].name = "tokenizer"; },
         "session tokenizer state manifest mismatch"},
        {"state count differs", [](SessionParts& p) { p.stateBytes = 2; },
         "session tokenizer state manifest mismatch"},
        {"token hash", [](SessionParts& p) { p.artifact.tensors[0].hash = 1; },
         "session input checksum mismatch"},
        {"token past the vocabulary", [](SessionParts& p) { p.artifact.tensors[0].bytes[4] = 16; },
         "session token exceeds vocabulary"},
        {"state hash", [](SessionParts& p) { p.artifact.tensors[1].hash = 1; },
         "session tokenizer state checksum mismatch"},
        {"KV index with a leading zero",
         [&](SessionParts& p) { setKv(p, 1, "kv.01", ArtifactDType::Float64); },
         "session cache identity mismatch"},
        {"KV entries out of order",
         [](SessionParts& p) { std::swap(p.artifact.tensors[3], p.artifact.tensors[4]); },
         "session cache identity mismatch"},
        {"KV as UInt32",
         [&](SessionParts& p) {
             // 6 doubles take 48 bytes, the same as 12 numbers of 32 bits, so the size agrees and
             // the type is refused.
             setKv(p, 3, "kv.3", ArtifactDType::UInt32);
             p.artifact.tensors[5].dims = {12};
         },
         "session cache identity mismatch"},
        {"KV over the cache limit", [](SessionParts&) {}, "session cache exceeds limit", nullptr,
         [] {
             TransformerArtifactLimits limits;
             // Four tensors of 48 bytes take 192. A limit of 191 refuses them, and the next case
             // shows that 192 is allowed.
             limits.maxKvCacheBytes = 4 * 48 - 1;
             return limits;
         }()},
        {"KV at the cache limit", [](SessionParts&) {}, "<no error>", nullptr,
         [] {
             TransformerArtifactLimits limits;
             limits.maxKvCacheBytes = 4 * 48;
             return limits;
         }()},
        {"KV with a zero dim",
         [](SessionParts& p) {
             // 1 * 0 * 1 * 2 elements need no bytes, so clearing them keeps the size consistent
             // and the zero extent itself is reached.
             p.artifact.tensors[5].dims = {1, 0, 1, 2};
             p.artifact.tensors[5].bytes.clear();
         },
         "tensor extent must be positive"},
        {"KV hash", [](SessionParts& p) { p.artifact.tensors[4].hash = 1; },
         "session cache checksum mismatch"},
        {"KV NaN",
         [](SessionParts& p) {
             const Bytes nan = Testing::f64Bytes({std::nan("")});
             // Offset 8 is the second double of the last tensor, so the fault appears after the
             // earlier entries have passed. The stored checksum must match the patched bytes, or
             // the checksum message would come first.
             std::copy(nan.begin(), nan.end(), p.artifact.tensors[5].bytes.begin() + 8);
         },
         "session cache contains NaN/Inf"},
        {"KV infinity",
         [](SessionParts& p) {
             const Bytes inf = Testing::f64Bytes({INFINITY});
             std::copy(inf.begin(), inf.end(), p.artifact.tensors[2].bytes.begin());
         },
         "session cache contains NaN/Inf"},
    };
    for (const Case& c : cases) {
        SessionParts parts(*model);
        c.change(parts);
        const Bytes file = parts.encode();
        TransformerSession session(c.into ? c.into : model, 5);
        // Token 4 and seed 5 differ from the file's contents, so a partial load would show in the
        // checks below.
        session.setInputTokens({4});
        const std::string error =
            errorOf<std::invalid_argument>([&] { loadTransformerSession(session, file, c.limits); });
        EXPECT_EQ(error, c.message) << c.name;
        if (error != "<no error>") {
            EXPECT_EQ(session.position(), 0u) << c.name;
            EXPECT_EQ(session.randomState(), 5u) << c.name;
            EXPECT_EQ(session.inputTokens(), std::vector<std::uint32_t>{4}) << c.name;
            EXPECT_TRUE(session.kvCache().empty()) << c.name;
        }
    }
}

TEST(TransformerSessionFile, UnboundSessionsAndStoredStates) {
    const auto unbound = fileTestModel(1);
    SessionParts parts(*unbound);
    TransformerSession session(unbound, 5);
    // The file matches the model, including the absent binding, but still carries three state
    // bytes that an unbound session must not receive.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { loadTransformerSession(session, parts.encode(), {}); }),
              "unbound session contains tokenizer state");

    // Extent, bytes and tail count have to go to zero together, or the loader would report a
    // mismatch instead.
    parts.artifact.tensors[1].dims = {0};
    parts.artifact.tensors[1].bytes.clear();
    parts.stateBytes = 0;
    parts.randomState = 0;  // a stored 0 comes back as 1
    parts.position = 8;
    loadTransformerSession(session, parts.encode(), {});
    EXPECT_EQ(session.randomState(), 1u);
    EXPECT_EQ(session.position(), 8u);  // the loader does not compare it with the three tokens
    EXPECT_EQ(session.draws(), 7u);
    EXPECT_EQ(session.kvCache().size(), 4u);
    EXPECT_TRUE(session.tokenizerState().empty());
}

TEST(TransformerSessionFile, ContextManyTokensAreAcceptedAndOneMoreIsNot) {
    const auto model = fileTestModel(1);
    TransformerSession full(model, 2);
    // Eight tokens and position 8 both equal the context, so these limits include their end value.
    // A claim of nine is refused in the case table above.
    full.setInputTokens(std::vector<std::uint32_t>(8, 9));
    full.advancePosition(8);
    const Bytes file = saveTransformerSession(full);
    TransformerSession loaded(model, 2);
    loadTransformerSession(loaded, file, {});
    EXPECT_EQ(loaded.inputTokens().size(), 8u);
    EXPECT_EQ(loaded.position(), 8u);
}

TEST(TransformerSessionFile, TokenPastTheVocabularyIsOutOfRangeFromTheSetterAndInvalidFromTheLoader) {
    const auto model = fileTestModel(1, kBinding);
    TransformerSession session(model, 1);
    // The same id and message come with two exception types: out of range for a caller's argument,
    // invalid argument for file contents.
    EXPECT_EQ(errorOf<std::out_of_range>([&] { session.setInputTokens({16}); }),
              "session token exceeds vocabulary");
    SessionParts parts(*model);
    // Patching the low byte turns the first token from 3 into 16; its other three bytes stay zero.
    parts.artifact.tensors[0].bytes[0] = 16;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { loadTransformerSession(session, parts.encode(), {}); }),
              "session token exceeds vocabulary");
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
