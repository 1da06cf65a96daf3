/*
 * Builds altered model and tokenizer files and normally computes their checksums after the edit,
 * so that a loader has to judge the content itself. The constructor loads the example once and
 * keeps its spec, weights, tokenizer hash and raw model bytes; the mutators are const and edit
 * copies, so one object can yield many cases. Model cases go one of three ways: weights changed in
 * memory and serialized again, the manifest and payload taken apart and encoded again, or raw
 * header bytes overwritten. Tokenizer cases encode an edited text or a random merge list. All
 * choices are drawn from the caller's FuzzRandom, so adding or reordering a draw changes the cases
 * that follow.
 */
#include "app/main/fuzz/sealed_mutations.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/little_endian.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "transformer/artifact/transformer_declaration.hpp"
#include "transformer/artifact_container.hpp"
#include "transformer/canonical_tensor_names.hpp"
#include "transformer/model_file_format.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"
#include "transformer/tokenizer/byte_tokenizer_format.hpp"
#include "transformer/tokenizer/subword_tokenizer.hpp"
#include "transformer/tokenizer/subword_tokenizer_format.hpp"
#include "transformer/transformer_model_file.hpp"

namespace QuelnaFuzz {
namespace {

namespace Q = Trelvik::Core::Quelna;
namespace O = Trelvik::Core::Orchestration;
using Bytes = std::vector<std::uint8_t>;

// As a length or offset this wraps as soon as anything is added: kMax64 + 1 is 0, which a bounds
// check written as a sum would let through.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Weight values at and past every edge: float32's largest and past it, binary64's largest, tiny and
// subnormal values of both widths, negative zero, and the specials the writer takes but no reader may.
constexpr std::array<double, 17> kWeightValues = {3e38,
                                                  -3e38,
                                                  3.4028234663852886e38,
                                                  3.5e38,
                                                  1e300,
                                                  -1e300,
                                                  1.7976931348623157e308,
                                                  1e-300,
                                                  -0.0,
                                                  4.9406564584124654e-324,
                                                  2.2250738585072009e-308,
                                                  1.401298464324817e-45,
                                                  0.0,
                                                  1e19,
                                                  std::numeric_limits<double>::quiet_NaN(),
                                                  kInf,
                                                  -kInf};
// Whole-tensor factors: large enough that products overflow float32 or binary64 somewhere downstream.
constexpr std::array<double, 5> kScales = {1e19, 1e38, 1e150, 1e300, -1.0};

// A char above 0x7f may be negative, but the conversion to an unsigned byte is modulo 256, so
// '\xff' becomes 255 and toText gives the same bytes back.
Bytes toBytes(const std::string& text) {
    return {text.begin(), text.end()};
}
std::string toText(const Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

std::string readText(const std::filesystem::path& file) {
    // Binary mode keeps every byte as stored; a text-mode stream may translate line ends on some
    // platforms, which would change what the hashes cover.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    // The stream buffer iterators skip no whitespace, and an empty file gives an empty string
    // rather than an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The model file's checksum recomputed, so that whatever the header or manifest now says is read.
void resealModel(Bytes& file) {
    // A file cut shorter than its header may have no room for the checksum field, so it is left as
    // it is.
    if (file.size() >= Q::kArtifactHeaderBytes) {
        Q::overwriteLe64(file, Q::kArtifactChecksumOffset, Q::artifactChecksum(file));
    }
}

// Every item is equally likely, so an item listed twice weighs double: {1, 2, 2} gives 2 in two
// draws of three. The item is returned by value, which lets callers pass a temporary array.
template <typename T, std::size_t N>
T pick(FuzzRandom& random, const std::array<T, N>& items) {
    return items[random.below(N)];
}

// The byte tokenizer file around any payload: its length and hash fields describe the payload truly.
Bytes byteTokenizerFile(std::string_view payload, std::uint16_t version, std::uint16_t endian) {
    // The fields must be appended in exactly this order, since nothing but their position tells
    // them apart: magic, version, endian mark, 32-bit payload length, 64-bit payload hash,
    // payload. Version and endian mark are taken as given, even wrong ones.
    Bytes file;
    O::appendBytes(file, std::span(reinterpret_cast<const std::uint8_t*>(Q::kByteTokenizerMagic.data()),
                                   Q::kByteTokenizerMagic.size()));
    O::appendLe16(file, version);
    O::appendLe16(file, endian);
    O::appendLe32(file, static_cast<std::uint32_t>(payload.size()));
    O::appendLe64(file, O::stableHash64(payload));
    O::appendBytes(file, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    return file;
}

// The canonical text with one edit: a number replaced, a byte dropped, doubled or changed.
std::string byteTokenizerText(FuzzRandom& random) {
    std::string text(Q::kCanonicalByteTokenizerText);
    const std::size_t at = random.below(text.size());
    switch (random.below(4)) {
        case 0: {
            // The search starts at a random place and may land inside a number. If it lands on the
            // 5 of "257", only "57" is replaced, so the choice "0" turns the number into "20".
            const std::size_t digit = text.find_first_of("0123456789", at);
            // With no digit from here to the end, the canonical text is returned unedited.
            if (digit == std::string::npos) {
                break;
            }
            // Dots count as part of the number, so "1.5" is replaced whole. If the number ends the
            // text, end is npos and the count is far too large, but replace stops at the end of
            // the string.
            const std::size_t end = text.find_first_not_of("0123456789.", digit);
            constexpr std::array<std::string_view, 6> numbers = {"259", "0", "257", "4294967296", "-1", ""};
            text.replace(digit, end - digit, pick(random, numbers));
            break;
        }
        case 1:
            text.erase(at, 1);
            break;
        case 2:
            text.insert(at, 1, text[at]);
            break;
        default:
            // The drawn byte can equal the one already there, in which case the text stays
            // canonical.
            text[at] = static_cast<char>(random.next() & 0xff);
            break;
    }
    return text;
}

// A valid merge list: every merge joins two earlier ids and carries their bytes.
std::vector<Q::SubwordMerge> subwordMerges(FuzzRandom& random) {
    std::vector<Bytes> tokens;
    for (std::uint32_t b = 0; b < 256; ++b) {
        tokens.push_back({static_cast<std::uint8_t>(b)});
    }
    // Between 0 and 11 merges. Each can at most double the longest token so far, so no token grows
    // past 2^11 = 2048 bytes.
    std::vector<Q::SubwordMerge> merges(random.below(12));
    for (Q::SubwordMerge& merge : merges) {
        merge.left = static_cast<std::uint32_t>(random.below(tokens.size()));
        merge.right = static_cast<std::uint32_t>(random.below(tokens.size()));
        merge.bytes = tokens[merge.left];
        O::appendBytes(merge.bytes, tokens[merge.right]);
        // Added only after both sides are drawn, so a merge can refer to earlier ids but not to
        // itself.
        tokens.push_back(merge.bytes);
    }
    return merges;
}

// One fault in one merge: an id not yet defined, bytes that are not the pair's, too few bytes, a pair
// merged twice.
void breakMerge(std::vector<Q::SubwordMerge>& merges, FuzzRandom& random) {
    // An empty list has nothing to damage, so it first gets one well-formed merge, byte 0 joined
    // with itself. This must come before the reference below is taken, because push_back can move
    // the elements.
    if (merges.empty()) {
        merges.push_back({0, 0, {0, 0}});
    }
    const std::size_t k = random.below(merges.size());
    Q::SubwordMerge& merge = merges[k];
    // The id this merge itself defines. It and anything above it are undefined while the merge is
    // being read: for k = 2 that is 258, so a left side of 258 refers to itself and 259 to a later
    // merge.
    const std::uint32_t id = static_cast<std::uint32_t>(256 + k);
    switch (random.below(6)) {
        case 0:
            merge.left = pick(random, std::array<std::uint32_t, 3>{id, id + 1, kMax32});
            break;
        case 1:
            merge.right = pick(random, std::array<std::uint32_t, 3>{id, id + 7, kMax32});
            break;
        case 2:
            // A merge carries at least two bytes, so one is left after the cut and the bytes are
            // never empty.
            merge.bytes.pop_back();
            break;
        case 3:
            // Flipping one bit keeps the length right, so only a comparison of the bytes
            // themselves can notice it.
            merge.bytes[random.below(merge.bytes.size())] ^= 0x01;
            break;
        case 4:
            // One byte too many: "hi" becomes "hih".
            merge.bytes.push_back(merge.bytes.front());
            break;
        default:
            // The copy goes to the end of the list and takes a new id there, while its pair and
            // bytes repeat those of merge k.
            merges.push_back(merge);
            break;
    }
}

}  // namespace

SealedFiles::SealedFiles(const std::filesystem::path& example) {
    // The order matters: loading the model needs both the spec and the tokenizer's hash, so the
    // declaration and the tokenizer are read first. If a reader throws, no object comes into
    // being.
    spec_ = Q::readTransformerDeclaration(readText(example / "narrator.quelna"), "narrator");
    const Bytes tokenizer = toBytes(readText(example / "byte.qbtk"));
    binding_ = Q::loadByteTokenizerArtifact(tokenizer, tokenizer.size()).descriptor().hash;
    const Bytes model = toBytes(readText(example / "narrator.qctm"));
    weights_ = Q::loadTransformerModel(model, spec_, binding_, Q::TransformerArtifactLimits{})->weights();
    // The bytes as read are kept beside the decoded weights, because directory and header edits
    // start from the file itself.
    model_ = toText(model);
}

// The spec is always the example's own; only the weights and the binding vary. The hashes are
// computed from the weights passed in, so edited weights do not fail on a stale hash.
std::string SealedFiles::model(const Q::TransformerWeights& weights, const std::string& binding) const {
    return toText(Q::serializeTransformerModel(spec_, weights, binding, std::nullopt));
}

std::vector<CaseFile> SealedFiles::mutateModel(FuzzRandom& random) const {
    // Weight edits and directory edits each get two draws in five, header edits one.
    switch (random.below(5)) {
        case 0:
        case 1:
            return {{"narrator.qctm", weightEdits(random)}};
        case 2:
        case 3:
            return {{"narrator.qctm", directoryEdits(random)}};
        default:
            return {{"narrator.qctm", headerEdits(random)}};
    }
}

// One to four weights set to an edge value, or a whole tensor filled with one or scaled.
std::string SealedFiles::weightEdits(FuzzRandom& random) const {
    Q::TransformerWeights weights = weights_;
    // The entries refer to the tensors inside `weights`, so writing through them changes this
    // local copy and leaves weights_ alone. The copy has to outlive them.
    const auto tensors = Q::canonicalTensorNames(weights);
    const std::size_t edits = 1 + random.below(4);
    for (std::size_t e = 0; e < edits; ++e) {
        // Tensors are drawn anew for each edit, so edits can pile up on one: scaling by 1e300
        // twice takes a weight of 1 to infinity.
        const std::span<double> values = tensors[random.below(tensors.size())].second.get().values();
        switch (random.below(6)) {
            case 0: {
                const double value = pick(random, kWeightValues);
                for (double& v : values) {
                    v = value;
                }
                break;
            }
            case 1: {
                const double scale = pick(random, kScales);
                for (double& v : values) {
                    v *= scale;
                }
                break;
            }
            // Four draws in six change a single weight, which leaves the rest of the tensor at
            // ordinary values.
            default:
                values[random.below(values.size())] = pick(random, kWeightValues);
                break;
        }
    }
    return model(weights, binding_);
}

// The manifest rewritten with one to three faults of the directory, the spec hash, the binding, the
// provenance or the payload; the file's checksum always matches, the tensors' hashes only sometimes.
std::string SealedFiles::directoryEdits(FuzzRandom& random) const {
    const Bytes original = toBytes(model_);
    const Q::TransformerArtifactLimits limits;
    const Q::ArtifactHeader header =
        Q::readArtifactHeader(original, Q::kModelFileMagic, limits, Q::kMigratedModelFileVersion);
    // The cursor reads from `original` without owning it, so `original` must stay alive and
    // unchanged while the manifest is read. specHash and binding are filled in by the call below.
    Q::ArtifactCursor cursor{std::span(original).subspan(Q::kArtifactHeaderBytes, header.manifestLength)};
    std::uint64_t specHash = 0;
    std::optional<std::string> binding;
    std::vector<Q::TensorDirectoryEntry> entries = Q::readModelManifest(cursor, limits, specHash, binding);
    Bytes payload(original.begin() + static_cast<std::ptrdiff_t>(header.payloadOffset), original.end());
    std::uint16_t version = header.version;
    std::optional<std::string> provenance;
    Bytes trailing;

    const std::size_t edits = 1 + random.below(3);
    for (std::size_t e = 0; e < edits; ++e) {
        // Both draws may hit the same entry, and then copying the name or offset of `other`
        // changes nothing. Erasing or appending entries invalidates both references, so that case
        // must not use them afterwards.
        Q::TensorDirectoryEntry& entry = entries[random.below(entries.size())];
        const Q::TensorDirectoryEntry& other = entries[random.below(entries.size())];
        switch (random.below(12)) {
            case 0:
                // The large sizes aim at the product of the dimensions: 2^32 times 2^32 and 2^63
                // times 2 both wrap to 0 in 64 bits.
                entry.dims[random.below(entry.dims.size())] =
                    pick(random, std::array<std::uint64_t, 6>{0, 1, 2, std::uint64_t{1} << 32,
                                                              std::uint64_t{1} << 63, kMax64});
                break;
            case 1:
                // Adds one to nine dimensions of size 1. The element count stays the same, so only
                // the rank is wrong.
                entry.dims.resize(entry.dims.size() + 1 + random.below(9), 1);
                break;
            case 2:
                entry.dtype = pick(random, std::array<std::uint8_t, 5>{0, 2, 3, 4, 255});
                break;
            case 3:
                // The range is made to start at the payload's end, 8 bytes before it, at an offset
                // that wraps when a length is added, on top of another tensor, or 8 bytes late.
                entry.offset =
                    pick(random, std::array<std::uint64_t, 5>{payload.size(), payload.size() - 8, kMax64,
                                                              other.offset, entry.offset + 8});
                break;
            case 4:
                // Unsigned arithmetic wraps here: if an earlier edit left the count at 0, taking 8
                // away gives 2^64 - 8.
                entry.byteCount =
                    pick(random, std::array<std::uint64_t, 5>{0, entry.byteCount + 8, entry.byteCount - 8,
                                                              kMax64, payload.size()});
                break;
            case 5:
                entry.name = pick(random, std::array<std::string, 4>{"", other.name, "layers.9.query",
                                                                     std::string(3000, 'n')});
                break;
            case 6:
                // Half the time an entry goes missing, otherwise one appears twice with the same
                // name and range.
                if (random.below(2) == 0) {
                    entries.erase(entries.begin() +
                                  static_cast<std::ptrdiff_t>(random.below(entries.size())));
                } else {
                    entries.push_back(other);
                }
                break;
            case 7:
                specHash = random.below(2) == 0 ? specHash ^ 1 : random.next();
                break;
            case 8:
                // An absent binding and an empty one are different cases. The third choice is the
                // true binding with one character too many.
                binding = pick(random, std::array<std::optional<std::string>, 4>{
                                           std::nullopt, "", binding_ + "0", std::string(3000, 'b')});
                break;
            case 9:
                // Version and provenance are drawn separately, so a version can come with a
                // provenance text or without one. A text set by an earlier edit stays if this one
                // draws none.
                version = pick(random, std::array<std::uint16_t, 3>{1, 2, 2});
                if (random.below(4) != 0) {
                    provenance = pick(
                        random, std::array<std::string, 4>{"", "migrated from a smaller vocabulary",
                                                           std::string(3000, 'p'), "line\nfeed\x01\x7f"});
                }
                break;
            case 10:
                // These zero bytes go behind everything else in the manifest and are counted in
                // its length.
                trailing.resize(1 + random.below(16), 0);
                break;
            default:
                // The entries are not adjusted, so a range at the end may now reach past the
                // payload. A cut followed by a growth restores the size but leaves the last 8
                // bytes zero.
                payload.resize(random.below(2) == 0 ? payload.size() - 8 : payload.size() + 8, 0);
                break;
        }
        // The next round would draw from an empty list, so an emptied directory ends the edits.
        if (entries.empty()) {
            break;
        }
    }
    // Rehashed, a moved or resized range is judged by what it now holds rather than by its old hash.
    if (random.below(2) == 0) {
        for (Q::TensorDirectoryEntry& entry : entries) {
            // Written as a subtraction because the sum can wrap: offset 16 plus count 2^64 - 1 is
            // 15 and would seem to fit a payload of 1000 bytes, while 1000 - 16 = 984 is plainly
            // less than the count. Entries out of range keep their old hash, as there are no bytes
            // to hash.
            if (entry.offset <= payload.size() && entry.byteCount <= payload.size() - entry.offset) {
                entry.hash = O::stableHash64(std::span(payload).subspan(entry.offset, entry.byteCount));
            }
        }
    }
    Bytes manifest = Q::encodeArtifactManifest(entries, specHash, binding);
    // An empty provenance text is still written, marker included; only an absent one leaves the
    // marker out.
    if (provenance) {
        manifest.push_back(Q::kModelProvenanceMarker);
        Q::appendArtifactText(manifest, *provenance);
    }
    O::appendBytes(manifest, trailing);
    return toText(Q::encodeArtifact(Q::kModelFileMagic, manifest, payload, version));
}

// One or two header fields set within and past their ranges, or the file cut or grown, then resealed.
std::string SealedFiles::headerEdits(FuzzRandom& random) const {
    Bytes file = toBytes(model_);
    // Both lengths are read before any edit, so the faulty values below are derived from the true
    // ones even when the first edit has already overwritten a field.
    const std::uint64_t manifest = O::loadLe64(file.data() + Q::kArtifactManifestLengthOffset);
    const std::uint64_t payload = O::loadLe64(file.data() + Q::kArtifactPayloadLengthOffset);
    const std::size_t edits = 1 + random.below(2);
    for (std::size_t e = 0; e < edits; ++e) {
        switch (random.below(7)) {
            case 0:
                O::storeLe16(file.data() + Q::kArtifactVersionOffset,
                             pick(random, std::array<std::uint16_t, 5>{0, 1, 2, 3, 0xffff}));
                break;
            case 1:
                O::storeLe16(file.data() + Q::kArtifactEndianOffset,
                             pick(random, std::array<std::uint16_t, 3>{0, 0x454c, 0xffff}));
                break;
            case 2:
                O::storeLe32(file.data() + Q::kArtifactReservedOffset,
                             pick(random, std::array<std::uint32_t, 2>{1, kMax32}));
                break;
            case 3:
                // One byte off in either direction moves the border between manifest and payload;
                // the last choice lets the manifest claim the payload's bytes as well.
                O::storeLe64(file.data() + Q::kArtifactManifestLengthOffset,
                             pick(random, std::array<std::uint64_t, 6>{manifest - 1, manifest + 1, 0, kMax64,
                                                                       0x1000001, manifest + payload}));
                break;
            case 4:
                // The last choice makes header, manifest and payload add up to exactly 2^64, which
                // wraps to 0, so a plain sum would look smaller than the file.
                O::storeLe64(file.data() + Q::kArtifactPayloadLengthOffset,
                             pick(random, std::array<std::uint64_t, 5>{
                                              payload - 8, payload + 8, 0, kMax64,
                                              kMax64 - Q::kArtifactHeaderBytes - manifest + 1}));
                break;
            case 5:
                // Two edits that flip the same magic byte cancel each other out.
                file[random.below(Q::kArtifactMagicBytes)] ^= 0x01;
                break;
            default:
                // Either cut to any shorter length, down to nothing, or grown by 1 to 64 zero
                // bytes.
                file.resize(
                    random.below(2) == 0 ? random.below(file.size()) : file.size() + 1 + random.below(64), 0);
                break;
        }
        // A second edit writes at fixed header offsets, which would be past the end of a file this
        // short.
        if (file.size() < Q::kArtifactHeaderBytes) {
            break;
        }
    }
    // Must come last, since each edit above can change bytes that the checksum covers.
    resealModel(file);
    return toText(file);
}

std::vector<CaseFile> SealedFiles::mutateTokenizer(FuzzRandom& random) const {
    if (random.below(2) == 0) {
        // The byte tokenizer accepts one text; any other gets true length and hash fields, so its
        // content is what is judged.
        const std::uint16_t version =
            random.below(4) == 0 ? static_cast<std::uint16_t>(random.below(3)) : Q::kByteTokenizerVersion;
        const std::uint16_t endian = random.below(8) == 0 ? std::uint16_t{0x454c} : Q::kTokenizerEndianMark;
        return {{"byte.qbtk", toText(byteTokenizerFile(byteTokenizerText(random), version, endian))}};
    }
    // This half writes a subword tokenizer under the byte tokenizer's file name, so the format has
    // to be told from the content.
    std::vector<Q::SubwordMerge> merges = subwordMerges(random);
    // Two lists in three carry a fault in their merges.
    const bool broken = random.below(3) != 0;
    if (broken) {
        breakMerge(merges, random);
    }
    Bytes file = Q::encodeSubwordTokenizerArtifact(merges);
    if (random.below(4) == 0) {
        // The merge count and version are outside the payload hash: the header alone decides them.
        constexpr std::size_t kCountOffset = 12;
        // With no merges, size() - 1 wraps and the cast leaves 4294967295, the same value as
        // kMax32.
        O::storeLe32(file.data() + kCountOffset,
                     pick(random, std::array<std::uint32_t, 4>{static_cast<std::uint32_t>(merges.size() + 1),
                                                               static_cast<std::uint32_t>(merges.size() - 1),
                                                               Q::kSubwordMaxMerges + 1, kMax32}));
    }
    std::vector<CaseFile> files = {{"byte.qbtk", toText(file)}};
    // A model bound to this merge list, so that a list the loader takes also meets the model's checks.
    if (!broken) {
        const std::string hash =
            Q::loadSubwordTokenizerArtifact(Q::encodeSubwordTokenizerArtifact(merges), kMax64)
                .descriptor()
                .hash;
        files.push_back({"narrator.qctm", model(weights_, hash)});
    }
    return files;
}

}  // namespace QuelnaFuzz
