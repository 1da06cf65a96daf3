/*
 * Serializes a system specification into one canonical byte sequence and hashes it, so that specs
 * differing only in the order of their id-keyed records encode alike. A single writer appends the
 * fields in a fixed order, and the record functions call one another from the whole system down to
 * ports and embedding spaces. The graph hash runs the same path with source locations blanked. The
 * remaining functions derive an embedding space's key and check identifiers, schema names and
 * tensor sizes; they depend on no state beyond their arguments.
 */
#include "orchestration/canonical_ir.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "orchestration/encoding/stable_hash.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// The slash belongs to the prefix, so "Embedding/1" matches while "EmbeddingTable/1" does not.
constexpr std::string_view kEmbeddingSchemaPrefix = "Embedding/";
constexpr std::size_t kMaxIdentifierBytes = 255;

// The graph hash encodes every location as the empty one; the plain encoding keeps them.
enum class Locations { Keep, Empty };

// Appends values without field names or separators, so the order of the calls is the format.
// Strings and lists carry their length in front and optional values a presence byte, which keeps
// neighbouring fields from running together: "ab", "c" and "a", "bc" encode differently.
class IrWriter {
public:
    explicit IrWriter(Locations locations) : locations_(locations) {}

    // Moves the bytes out, so this is the last call on a writer.
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

    // Writes no length, which suits only text of a fixed, known size such as the leading tag.
    void raw(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
    void u8(std::uint8_t value) { bytes_.push_back(value); }
    void flag(bool value) { u8(value ? 1 : 0); }
    // The enumerator's number goes into the encoding, so renumbering an enum changes existing
    // bytes and hashes.
    template <typename Enum>
    void code(Enum value) {
        u8(static_cast<std::uint8_t>(value));
    }
    void u32(std::uint32_t value) { littleEndian(value, 4); }
    void u64(std::uint64_t value) { littleEndian(value, 8); }
    void i64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }
    // Stores the bit pattern, so 0.0 and -0.0 encode differently although they compare equal.
    void f64(double value) { u64(std::bit_cast<std::uint64_t>(value)); }

    // Lengths are 32-bit on the wire. The check throws before a larger size could be cut to its
    // low 32 bits and give a misleading prefix.
    void count(std::size_t n) {
        if (n > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("canonical IR cannot encode a string or list of 2^32 or more elements");
        }
        u32(static_cast<std::uint32_t>(n));
    }
    void string(std::string_view text) {
        count(text.size());
        raw(text);
    }
    // An absent value is the single byte 0; a present but empty string is 1 followed by a zero
    // length, so the two stay distinct.
    void optionalString(const std::optional<std::string>& value) {
        flag(value.has_value());
        if (value) {
            string(*value);
        }
    }
    // Keeps the given order, for lists such as a contract's vocabulary where reordering is meant
    // to show in the bytes.
    void strings(const std::vector<std::string>& values) {
        count(values.size());
        for (const auto& value : values) {
            string(value);
        }
    }
    // Takes a copy, so sorting leaves the spec untouched. Duplicates are kept and counted.
    void sortedStrings(std::vector<std::string> values) {
        std::sort(values.begin(), values.end());
        strings(values);
    }
    void location(const SourceLocation& where) {
        // The empty location still fills its 12 bytes, a zero length and two zero numbers, so both
        // modes share one layout.
        if (locations_ == Locations::Empty) {
            string("");
            u32(0);
            u32(0);
            return;
        }
        string(where.file);
        u32(static_cast<std::uint32_t>(where.line));
        u32(static_cast<std::uint32_t>(where.column));
    }
    void endpoint(const EndpointSpec& endpoint) {
        string(endpoint.engine);
        string(endpoint.port);
    }

private:
    // Lowest byte first, whatever the machine's byte order: 0x0102 written in 4 bytes gives 02 01
    // 00 00.
    void littleEndian(std::uint64_t value, int byteCount) {
        for (int i = 0; i < byteCount; ++i) {
            bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }

    Locations locations_;
    std::vector<std::uint8_t> bytes_;
};

// Views of a list ordered by id; equal ids (only in invalid specs) keep their declaration order.
template <typename Record>
std::vector<const Record*> sortedById(const std::vector<Record>& records) {
    // The pointers refer into records, so the result is usable only while that vector lives
    // unchanged.
    std::vector<const Record*> sorted;
    sorted.reserve(records.size());
    for (const auto& record : records) {
        sorted.push_back(&record);
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Record* a, const Record* b) { return a->id < b->id; });
    return sorted;
}

// The stored id is written beside the fields it should be derived from, so a differing id alone
// changes the encoding.
void writeEmbedding(IrWriter& out, const EmbeddingSpaceId& space) {
    out.string(space.model);
    out.string(space.tokenizer);
    out.string(space.pooling);
    out.string(space.normalization);
    out.string(space.metric);
    out.u64(space.dimension);
    out.code(space.dtype);
    out.string(space.projection);
    out.string(space.lora);
    out.string(space.id);
}

void writePort(IrWriter& out, const PortSpec& port) {
    out.string(port.id);
    out.code(port.direction);
    out.string(port.schema);
    // The rank precedes the dimensions, which keep their order: shapes {2, 3} and {3, 2} encode
    // differently.
    out.count(port.shape.size());
    for (const std::uint64_t dimension : port.shape) {
        out.u64(dimension);
    }
    out.code(port.dtype);
    out.code(port.clock);
    out.location(port.location);
    out.flag(port.embedding.has_value());
    if (port.embedding) {
        writeEmbedding(out, *port.embedding);
    }
}

void writeEngine(IrWriter& out, const EngineSpec& engine) {
    out.string(engine.id);
    out.code(engine.kind);
    out.string(engine.configHash);
    out.location(engine.location);
    out.u32(engine.semanticApiVersion);
    // Capabilities and ports are sorted, so listing them in another order leaves the engine's
    // bytes the same.
    out.sortedStrings(engine.requiredCapabilities);
    const auto ports = sortedById(engine.ports);
    out.count(ports.size());
    for (const PortSpec* port : ports) {
        writePort(out, *port);
    }
}

void writeAdapter(IrWriter& out, const AdapterSpec& adapter) {
    out.string(adapter.id);
    out.code(adapter.kind);
    // The two ports are told apart by position, input first, and are not sorted.
    writePort(out, adapter.input);
    writePort(out, adapter.output);
    out.string(adapter.configHash);
    out.flag(adapter.stateful);
    out.location(adapter.location);
    out.u32(adapter.semanticApiVersion);
    out.sortedStrings(adapter.requiredCapabilities);
    out.u8(adapter.variant);
    out.i64(adapter.latencyNs);
    out.string(adapter.weightHash);
    out.string(adapter.reservedText);
    out.flag(adapter.lowRankOverlay);
}

void writeConnection(IrWriter& out, const ConnectionSpec& connection) {
    out.string(connection.id);
    out.endpoint(connection.from);
    out.endpoint(connection.to);
    out.optionalString(connection.through);
    out.i64(connection.delayNs);
    // The presence byte separates an unset capacity from a capacity of 0.
    out.flag(connection.queueCapacity.has_value());
    if (connection.queueCapacity) {
        out.u64(*connection.queueCapacity);
    }
    out.flag(connection.overflow.has_value());
    if (connection.overflow) {
        out.code(*connection.overflow);
    }
    out.flag(connection.realtimeLossy);
    out.u8(connection.reserved1);
    out.u8(connection.reserved2);
    out.location(connection.location);
}

void writeReportContract(IrWriter& out, const ReportContractSpec& contract) {
    out.string(contract.id);
    out.string(contract.transformerEngine);
    // Inputs are written in declaration order, unlike the id-sorted lists.
    out.count(contract.inputs.size());
    for (const auto& input : contract.inputs) {
        out.endpoint(input);
    }
    out.strings(contract.vocabulary);
    out.string(contract.uncertain);
    out.u32(contract.maxTokens);
    out.f64(contract.minimumConfidence);
    out.f64(contract.minimumStability);
    out.location(contract.location);
}

void writeProposalReturn(IrWriter& out, const ProposalReturnSpec& proposal) {
    out.string(proposal.id);
    out.string(proposal.reportContract);
    out.endpoint(proposal.target);
    out.strings(proposal.tasks);
    out.i64(proposal.ttlNs);
    out.location(proposal.location);
}

// Writes the record count, then the records by ascending id, each through the given function.
template <typename Record, typename Write>
void writeSorted(IrWriter& out, const std::vector<Record>& records, Write write) {
    const auto sorted = sortedById(records);
    out.count(sorted.size());
    for (const Record* record : sorted) {
        write(out, *record);
    }
}

// Both public encodings come from here and differ only in the locations mode. Adding, removing or
// moving a field changes the bytes of existing specs and therefore their graph hashes.
std::vector<std::uint8_t> encode(const SystemSpec& spec, Locations locations) {
    IrWriter out(locations);
    out.raw(kCanonicalIrTag);
    out.string(spec.name);
    out.code(spec.scheduling);
    out.code(spec.failurePolicy);
    out.optionalString(spec.fallbackEngine);
    out.u8(spec.reserved);
    writeSorted(out, spec.engines, writeEngine);
    writeSorted(out, spec.adapters, writeAdapter);
    writeSorted(out, spec.connections, writeConnection);
    writeSorted(out, spec.reportContracts, writeReportContract);
    writeSorted(out, spec.proposalReturns, writeProposalReturn);
    return out.take();
}

// Compares ASCII ranges directly, so the result does not depend on the locale and bytes of
// multi-byte UTF-8 characters are rejected.
bool isIdentifierByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

}  // namespace

std::vector<std::uint8_t> encodeCanonicalIr(const SystemSpec& spec) {
    return encode(spec, Locations::Keep);
}

// Encoding every location as the empty one gives the same bytes as encoding a copy whose locations
// were cleared, without copying the spec.
std::uint64_t graphHash(const SystemSpec& spec) {
    // Moving a declaration within its source file therefore keeps the hash, while a changed config
    // hash or delay enters the hashed bytes.
    const auto ir = encode(spec, Locations::Empty);
    return stableHash64(std::span<const std::uint8_t>(ir));
}

// Hashes a labelled text of the fields other than id, with dtype as its number. The labels, their
// order and the version prefix are part of the key: altering any of them makes stored ids stop
// matching.
std::string EmbeddingSpaceId::canonicalKey() const {
    std::string key = "embedding-space-v1;model=";
    key += model;
    key += ";tokenizer=";
    key += tokenizer;
    key += ";pooling=";
    key += pooling;
    key += ";normalization=";
    key += normalization;
    key += ";metric=";
    key += metric;
    key += ";dimension=";
    key += std::to_string(dimension);
    key += ";dtype=";
    key += std::to_string(static_cast<unsigned>(dtype));
    key += ";projection=";
    key += projection;
    key += ";lora=";
    key += lora;

    // A 64-bit value needs at most 16 hexadecimal digits, so the conversion always fits. Leading
    // zeros are not written: a hash of 0xab gives "ab".
    char hex[16];
    const auto result = std::to_chars(hex, hex + sizeof hex, stableHash64(key), 16);
    return std::string(hex, result.ptr);
}

// Projection and lora may be empty, but the other texts may not. The port's last dimension must
// equal the space's: for dimension 768, shape {4, 768} passes and {768, 4} fails. The id is
// compared last, after the cheaper checks.
bool EmbeddingSpaceId::isConsistentWith(const PortSpec& port) const {
    if (model.empty() || tokenizer.empty() || pooling.empty() || normalization.empty() || metric.empty()) {
        return false;
    }
    if (dimension == 0 || port.shape.empty() || port.shape.back() != dimension) {
        return false;
    }
    return port.dtype == dtype && id == canonicalKey();
}

bool isValidIdentifier(std::string_view text) {
    if (text.empty() || text.size() > kMaxIdentifierBytes) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), isIdentifierByte);
}

// Accepts a name, one slash and a decimal version equal to 1. "Tensor/1" and "Tensor/01" pass;
// "Tensor/2", "Tensor/" and "/1" fail, as does "A/B/1", because the second slash is not a digit.
bool isSupportedSchemaId(std::string_view text) {
    if (text.empty() || text.size() > kMaxIdentifierBytes) {
        return false;
    }
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) {
        return false;
    }
    std::uint64_t version = 0;
    for (const char c : text.substr(slash + 1)) {
        if (c < '0' || c > '9') {
            return false;
        }
        version = version * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps version below 2^32 before the next multiplication, so a
        // long run of digits cannot wrap the 64-bit value round to 1.
        if (version > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
    }
    return version == 1;
}

bool isEmbeddingSchema(std::string_view text) {
    return text.starts_with(kEmbeddingSchemaPrefix);
}

std::uint64_t dtypeByteSize(DType dtype) {
    switch (dtype) {
        case DType::Bool:
        case DType::UInt8:
            return 1;
        case DType::Float16:
        case DType::BFloat16:
            return 2;
        case DType::Int32:
        case DType::Float32:
            return 4;
        case DType::Int64:
        case DType::Float64:
            return 8;
    }
    // Reached only for a value outside the enumerators; tensorByteSize turns this 0 into no
    // result.
    return 0;
}

std::optional<std::uint64_t> shapeElementCount(std::span<const std::uint64_t> shape) {
    if (shape.empty()) {
        return std::nullopt;
    }
    std::uint64_t count = 1;
    for (const std::uint64_t dimension : shape) {
        // The zero test comes first because it guards the division. The division then detects
        // overflow before multiplying: for {2^32, 2^32}, the second step compares 2^32 with 2^32 -
        // 1 and returns nothing.
        if (dimension == 0 || count > std::numeric_limits<std::uint64_t>::max() / dimension) {
            return std::nullopt;
        }
        count *= dimension;
    }
    return count;
}

// Gives no size for an empty shape, a zero dimension, an unknown dtype or a product beyond 64
// bits. Shape {2, 3} of Float32 gives 6 x 4 = 24 bytes.
std::optional<std::uint64_t> tensorByteSize(std::span<const std::uint64_t> shape, DType dtype) {
    const auto count = shapeElementCount(shape);
    const std::uint64_t elementSize = dtypeByteSize(dtype);
    if (!count || elementSize == 0 || *count > std::numeric_limits<std::uint64_t>::max() / elementSize) {
        return std::nullopt;
    }
    return *count * elementSize;
}

}  // namespace Trelvik::Core::Orchestration
