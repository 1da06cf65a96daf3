/*
 * Pins down the byte layout of the canonical encoding, the graph hash built on it, and the small
 * text and size rules around them. The encoding tests build the expected bytes by hand with the
 * put helpers and compare whole buffers, so a moved, widened or missing field shows up. The hash
 * tests start from one rich spec, change a fresh copy per case, and check whether the hash stays
 * or moves. The remaining tests run tables of inputs through the embedding key, identifier, schema
 * and tensor size functions.
 */
#include "orchestration/canonical_ir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "orchestration/encoding/stable_hash.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Hand-written expectations, built from the layout rather than from the encoder.
void put(Bytes& out, std::string_view raw) {
    // Appends the bare bytes with no length, as the tag needs; strings in the layout go through
    // putStr.
    out.insert(out.end(), raw.begin(), raw.end());
}
void put8(Bytes& out, std::uint8_t v) {
    out.push_back(v);
}
// Little-endian whatever the host: 3 becomes 03 00 00 00.
void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Same order over eight bytes. Signed values are cast by the caller, so -2 becomes FE followed by
// seven FF bytes.
void put64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A string is a 32-bit length and then its bytes, with no terminator. "ad" takes 4 + 2 = 6 bytes
// and an empty string takes 4.
void putStr(Bytes& out, std::string_view s) {
    put32(out, static_cast<std::uint32_t>(s.size()));
    put(out, s);
}
// An empty location still takes 12 bytes: a zero length, a zero line and a zero column.
void putLoc(Bytes& out, std::string_view file, std::uint32_t line, std::uint32_t column) {
    putStr(out, file);
    put32(out, line);
    put32(out, column);
}
// Everything before the first list. The five lists follow in a fixed order, each opening with a
// 32-bit count: engines, adapters, connections, report contracts, proposal returns.
Bytes header(std::string_view name) {
    Bytes out;
    put(out, kCanonicalIrTag);
    putStr(out, name);
    put8(out, 0);  // scheduling
    put8(out, 0);  // failure policy
    put8(out, 0);  // no fallback engine
    put8(out, 0);  // reserved
    return out;
}

std::string hex(std::uint64_t value) {
    // Sixteen digits hold any 64-bit value. to_chars writes lower-case digits without leading
    // zeros or a terminator, so the returned end pointer sets the length.
    char text[16];
    return std::string(text, std::to_chars(text, text + 16, value, 16).ptr);
}

// Fills every field a consistent space needs and leaves projection and lora unset.
EmbeddingSpaceId completeSpace(std::uint64_t dimension) {
    EmbeddingSpaceId space;
    space.model = "m0";
    space.tokenizer = "t0";
    space.pooling = "mean";
    space.normalization = "l2";
    space.metric = "cosine";
    space.dimension = dimension;
    space.dtype = DType::Float32;
    // Has to come last, since the key is computed from the fields above. Changing one of them
    // afterwards leaves the id stale.
    space.id = space.canonicalKey();
    return space;
}

// The dtype and clock keep their defaults, which the expected bytes below show as 6 and 0. Only
// the line of the location varies between ports.
PortSpec port(std::string id, PortDirection direction, std::vector<std::uint64_t> shape, int line) {
    PortSpec p;
    p.id = std::move(id);
    p.direction = direction;
    p.schema = "Tensor/1";
    p.shape = std::move(shape);
    p.location = {"sys.quelna", line, 5};
    return p;
}

// A spec with several entries in every list, each carrying a location.
SystemSpec richSpec() {
    SystemSpec spec;
    spec.name = "rich";

    EngineSpec jorv;
    jorv.id = "jorv";
    jorv.kind = EngineKind::Jorv;
    jorv.configHash = "c1";
    jorv.location = {"sys.quelna", 2, 8};
    jorv.requiredCapabilities = {"execute", "checkpoint"};
    // Ports and capabilities of this engine are listed against their sorted order, so the encoder
    // has sorting to do.
    jorv.ports = {port("spikes", PortDirection::Output, {2, 3}, 3),
                  port("advice", PortDirection::Input, {4}, 4)};
    jorv.loras = {LoraSpec{"l1", 4, 1.0, {"q"}, "h", true}};

    EngineSpec lm;
    lm.id = "lm";
    lm.kind = EngineKind::Transformer;
    lm.configHash = "c2";
    lm.location = {"sys.quelna", 6, 8};
    lm.ports = {port("in", PortDirection::Input, {2, 3}, 7), port("out", PortDirection::Output, {4}, 8)};
    lm.ports[0].schema = "Embedding/1";
    // The dimension 3 equals the last extent of the port's shape {2, 3}.
    lm.ports[0].embedding = completeSpace(3);

    // Declared against id order, like the other top-level lists here. The hash tests index by
    // declaration, so engines[0] is lm and engines[1] is jorv.
    spec.engines = {lm, jorv};

    AdapterSpec adapter;
    adapter.id = "cast";
    adapter.kind = AdapterKind::Cast;
    adapter.input = port("z_in", PortDirection::Input, {4}, 10);
    adapter.output = port("a_out", PortDirection::Output, {4}, 11);
    adapter.configHash = "ac";
    adapter.location = {"sys.quelna", 9, 1};
    // The copy shares its ports, config hash and location with the cast adapter; only id, kind and
    // weight hash set them apart.
    AdapterSpec linear = adapter;
    linear.id = "lin";
    linear.kind = AdapterKind::Linear;
    linear.weightHash = "w";
    spec.adapters = {linear, adapter};

    ConnectionSpec toLm;
    toLm.id = "c_b";
    toLm.from = {"jorv", "spikes"};
    toLm.to = {"lm", "in"};
    toLm.queueCapacity = 4;
    toLm.overflow = OverflowPolicy::Block;
    toLm.location = {"sys.quelna", 12, 1};
    // Starts as a copy, so both connections have capacity 4 and the Block policy, while only this
    // one has a delay.
    ConnectionSpec back = toLm;
    back.id = "c_a";
    back.from = {"lm", "out"};
    back.to = {"jorv", "advice"};
    back.delayNs = 5;
    back.location = {"sys.quelna", 13, 1};
    spec.connections = {toLm, back};

    ReportContractSpec report;
    report.id = "r2";
    report.transformerEngine = "lm";
    // Inputs, vocabulary and tasks hold at least two entries each, so the swap cases further down
    // really change their order.
    report.inputs = {{"jorv", "spikes"}, {"jorv", "other"}};
    report.vocabulary = {"yes", "no", "unsure"};
    report.uncertain = "unsure";
    report.maxTokens = 8;
    report.minimumConfidence = 0.5;
    report.location = {"sys.quelna", 14, 1};
    ReportContractSpec second = report;
    second.id = "r1";
    spec.reportContracts = {report, second};

    ProposalReturnSpec proposal;
    proposal.id = "p2";
    proposal.reportContract = "r2";
    proposal.target = {"jorv", "advice"};
    proposal.tasks = {"steer", "wait"};
    proposal.ttlNs = 10;
    proposal.location = {"sys.quelna", 15, 1};
    ProposalReturnSpec other = proposal;
    other.id = "p1";
    other.reportContract = "r1";
    spec.proposalReturns = {proposal, other};
    return spec;
}

// Visits every location in the spec, including the two ports held inside each adapter. A location
// left out here would stay filled in the cleared copy, and the comparison with graphHash would
// fail.
void forEachLocation(SystemSpec& spec, const std::function<void(SourceLocation&)>& visit) {
    for (auto& engine : spec.engines) {
        visit(engine.location);
        for (auto& p : engine.ports)
            visit(p.location);
    }
    for (auto& adapter : spec.adapters) {
        visit(adapter.location);
        visit(adapter.input.location);
        visit(adapter.output.location);
    }
    for (auto& c : spec.connections)
        visit(c.location);
    for (auto& r : spec.reportContracts)
        visit(r.location);
    for (auto& p : spec.proposalReturns)
        visit(p.location);
}

TEST(CanonicalIr, DefaultSpecIsTagThenEmptyFields) {
    const Bytes ir = encodeCanonicalIr(SystemSpec{});
    // 24 bytes of tag, 4 for the empty name, 4 single header bytes and five 4-byte counts: 24 + 4
    // + 4 + 20 = 52.
    ASSERT_EQ(ir.size(), 52u);
    // Spells the tag out, because header() takes it from the encoder's own constant and would
    // follow any change to it. The explicit length 24 covers the 23 letters and dashes and the
    // final byte 5.
    EXPECT_EQ(std::string(ir.begin(), ir.begin() + 24), std::string("QUELNA-ORCHESTRATION-IR\x05", 24));

    Bytes expected = header("");
    for (int list = 0; list < 5; ++list)
        put32(expected, 0);
    EXPECT_EQ(ir, expected);
}

TEST(CanonicalIr, ConnectionFieldsInLayoutOrderWithLocationLast) {
    SystemSpec spec;
    spec.name = "s";
    ConnectionSpec c;
    c.id = "c";
    c.from = {"a", "out"};
    c.to = {"b", "in"};
    c.through = "ad";
    // A negative delay is encoded as it stands, in two's complement; the encoder does not refuse
    // it.
    c.delayNs = -2;
    c.queueCapacity = 0;
    c.overflow = OverflowPolicy::DropNewest;
    c.realtimeLossy = true;
    c.reserved1 = 7;
    c.reserved2 = 9;
    c.location = {"f", 3, 4};
    spec.connections = {c};

    Bytes expected = header("s");
    put32(expected, 0);  // engines
    put32(expected, 0);  // adapters
    put32(expected, 1);
    putStr(expected, "c");
    putStr(expected, "a");
    putStr(expected, "out");
    putStr(expected, "b");
    putStr(expected, "in");
    // Optional fields start with a presence byte, 1 here, followed by the value.
    put8(expected, 1);
    putStr(expected, "ad");
    put64(expected, static_cast<std::uint64_t>(-2));
    put8(expected, 1);  // capacity present, value 0
    put64(expected, 0);
    put8(expected, 1);
    put8(expected, 3);  // DropNewest
    put8(expected, 1);
    put8(expected, 7);
    put8(expected, 9);
    putLoc(expected, "f", 3, 4);
    put32(expected, 0);  // report contracts
    put32(expected, 0);  // proposal returns
    EXPECT_EQ(encodeCanonicalIr(spec), expected);

    // Clearing all three removes the 6 bytes of "ad", the 8 of the capacity and the 1 of the
    // policy. Their presence bytes stay, so the result is 15 bytes shorter.
    spec.connections[0].through.reset();
    spec.connections[0].queueCapacity.reset();
    spec.connections[0].overflow.reset();
    const Bytes absent = encodeCanonicalIr(spec);
    // Each absent optional is the single byte 0, without the value that follows a present one.
    EXPECT_EQ(absent.size(), expected.size() - (4 + 2) - 8 - 1);
}

TEST(CanonicalIr, EngineEncodesSortedCapabilitiesAndPortsWithEmbedding) {
    SystemSpec spec;
    EngineSpec engine;
    engine.id = "e";
    engine.kind = EngineKind::Zavk;
    engine.configHash = "h";
    engine.location = {"f", 1, 2};
    engine.semanticApiVersion = 3;
    // Capabilities and ports are both given in reverse, so the expected bytes hold only if the
    // encoder sorts them.
    engine.requiredCapabilities = {"b", "a"};
    PortSpec second = port("q", PortDirection::Output, {7}, 9);
    second.dtype = DType::Int64;
    second.clock = ClockDomain::Token;
    PortSpec first = port("p", PortDirection::Input, {1, 2}, 8);
    first.schema = "Embedding/1";
    first.embedding = completeSpace(2);
    // Set after completeSpace computed the id. The expectation below uses that stored id, so the
    // encoder must write it unchanged rather than compute a new one.
    first.embedding->projection = "pr";
    engine.ports = {second, first};
    // The expected bytes have no place for this entry: LoRA specs are not part of the encoding.
    engine.loras = {LoraSpec{}};
    spec.engines = {engine};

    Bytes expected = header("");
    put32(expected, 1);
    putStr(expected, "e");
    put8(expected, 3);
    putStr(expected, "h");
    putLoc(expected, "f", 1, 2);
    put32(expected, 3);
    put32(expected, 2);
    putStr(expected, "a");
    putStr(expected, "b");
    put32(expected, 2);
    // port "p" first by id
    putStr(expected, "p");
    put8(expected, 0);
    putStr(expected, "Embedding/1");
    // The shape is a count followed by 64-bit extents in their stored order; extents are never
    // sorted, as their position has meaning.
    put32(expected, 2);
    put64(expected, 1);
    put64(expected, 2);
    put8(expected, 6);
    put8(expected, 0);
    putLoc(expected, "sys.quelna", 8, 5);
    // Presence byte of the embedding. Its five descriptive strings follow in declaration order of
    // the layout: model, tokenizer, pooling, normalization, metric.
    put8(expected, 1);
    for (const char* s : {"m0", "t0", "mean", "l2", "cosine"})
        putStr(expected, s);
    put64(expected, 2);
    put8(expected, 6);
    putStr(expected, "pr");
    // The unset lora text is an ordinary empty string, four zero bytes, without a presence byte.
    putStr(expected, "");
    putStr(expected, first.embedding->id);
    // then port "q"
    putStr(expected, "q");
    put8(expected, 1);
    putStr(expected, "Tensor/1");
    put32(expected, 1);
    put64(expected, 7);
    put8(expected, 3);
    put8(expected, 3);
    putLoc(expected, "sys.quelna", 9, 5);
    // Port "q" has no embedding, so its record ends with a single 0.
    put8(expected, 0);
    // Counts of the four lists after the engines, all empty.
    for (int list = 0; list < 4; ++list)
        put32(expected, 0);
    EXPECT_EQ(encodeCanonicalIr(spec), expected);
}

TEST(CanonicalIr, AdapterAndContractFieldsInLayoutOrder) {
    SystemSpec spec;
    AdapterSpec adapter;
    adapter.id = "ad";
    adapter.kind = AdapterKind::Mlp;
    // The input's id sorts after the output's, which would expose an encoder that sorted the two
    // ports like an engine's.
    adapter.input.id = "z";
    adapter.output.id = "a";
    adapter.output.direction = PortDirection::Output;
    adapter.configHash = "ch";
    adapter.stateful = true;
    adapter.semanticApiVersion = 2;
    adapter.requiredCapabilities = {"y", "x"};
    adapter.variant = 6;
    adapter.latencyNs = 11;
    adapter.weightHash = "w";
    adapter.reservedText = "rt";
    adapter.lowRankOverlay = true;
    spec.adapters = {adapter};
    ReportContractSpec report;
    report.id = "r";
    report.transformerEngine = "lm";
    report.inputs = {{"j", "o"}};
    // Out of alphabetical order on purpose: vocabulary and tasks keep the stored order, while the
    // capabilities above come out sorted.
    report.vocabulary = {"b", "a"};
    report.uncertain = "a";
    report.maxTokens = 5;
    report.minimumConfidence = 0.25;
    report.minimumStability = -0.0;
    spec.reportContracts = {report};
    ProposalReturnSpec proposal{"p", "r", {"j", "i"}, {"t2", "t1"}, -4, {}};
    spec.proposalReturns = {proposal};

    // Expected bytes of a port with nothing but an id and a direction: empty schema, no extents,
    // dtype 6, clock 0, empty location and no embedding.
    auto emptyPort = [](Bytes& out, std::string_view id, std::uint8_t direction) {
        putStr(out, id);
        put8(out, direction);
        putStr(out, "");
        put32(out, 0);
        put8(out, 6);
        put8(out, 0);
        putLoc(out, "", 0, 0);
        put8(out, 0);
    };
    Bytes expected = header("");
    put32(expected, 0);
    put32(expected, 1);
    putStr(expected, "ad");
    put8(expected, 4);
    emptyPort(expected, "z", 0);  // input before output whatever their ids
    emptyPort(expected, "a", 1);
    putStr(expected, "ch");
    put8(expected, 1);
    putLoc(expected, "", 0, 0);
    // The first 2 is the semantic API version and the next one the number of capabilities.
    put32(expected, 2);
    put32(expected, 2);
    putStr(expected, "x");
    putStr(expected, "y");
    put8(expected, 6);
    put64(expected, 11);
    putStr(expected, "w");
    putStr(expected, "rt");
    put8(expected, 1);
    put32(expected, 0);  // connections
    put32(expected, 1);
    putStr(expected, "r");
    putStr(expected, "lm");
    put32(expected, 1);
    putStr(expected, "j");
    putStr(expected, "o");
    put32(expected, 2);
    putStr(expected, "b");
    putStr(expected, "a");
    putStr(expected, "a");
    put32(expected, 5);
    // Doubles are written as their 64-bit pattern. 0.25 is 2 to the power -2, so the exponent
    // field is 1023 - 2 = 1021 = 0x3FD and the fraction is zero.
    put64(expected, 0x3FD0000000000000ULL);
    // Negative zero keeps its sign bit, although it compares equal to 0.0.
    put64(expected, 0x8000000000000000ULL);
    putLoc(expected, "", 0, 0);
    put32(expected, 1);
    putStr(expected, "p");
    putStr(expected, "r");
    putStr(expected, "j");
    putStr(expected, "i");
    put32(expected, 2);
    putStr(expected, "t2");
    putStr(expected, "t1");
    put64(expected, static_cast<std::uint64_t>(-4));
    putLoc(expected, "", 0, 0);
    EXPECT_EQ(encodeCanonicalIr(spec), expected);
}

TEST(CanonicalIr, TopLevelListsAreSortedByUnsignedBytesWithPrefixFirst) {
    SystemSpec spec;
    // The byte C3 is negative as a signed char and would then sort before "a". It must come last,
    // which holds only for an unsigned comparison; "a" before "ab" checks that a prefix goes
    // first.
    for (const char* id : {"b", "\xc3", "ab", "a"}) {
        spec.engines.emplace_back().id = id;
    }
    const Bytes ir = encodeCanonicalIr(spec);
    std::vector<std::string> seen;
    std::size_t at = 24 + 4 + 4 + 4;  // tag, empty name, four header bytes, engine count
    for (int i = 0; i < 4; ++i) {
        // Reads only the low byte of the length, which is enough because these ids are one or two
        // bytes long.
        const std::uint32_t size = ir[at];
        seen.emplace_back(ir.begin() + at + 4, ir.begin() + at + 4 + size);
        // Steps over one otherwise default engine. For "a" that is 4 + 1 + 1 + 4 + 12 + 4 + 4 + 4
        // = 34 bytes, so the walk moves from 36 to 70. A new engine field in the layout needs a
        // term here too.
        at += 4 + size + 1 + 4 + 12 + 4 + 4 + 4;  // id, kind, config hash, location, version, two lists
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "ab", "b", "\xc3"}));
}

TEST(GraphHash, EqualsHashOfEncodingWithEveryLocationEmptied) {
    const SystemSpec spec = richSpec();
    SystemSpec cleared = spec;
    // Only the copy is emptied. graphHash gets the spec with its locations and has to reach the
    // same bytes on its own.
    forEachLocation(cleared, [](SourceLocation& where) { where = SourceLocation{}; });
    const Bytes ir = encodeCanonicalIr(cleared);
    EXPECT_EQ(graphHash(spec), stableHash64(std::span<const std::uint8_t>(ir)));
    // Shows that locations do appear in the plain encoding; otherwise the equality above would say
    // nothing about leaving them out.
    EXPECT_NE(encodeCanonicalIr(spec), ir);
}

// One edit to a rich spec, with a name that is printed when the expected result doesn't hold.
struct HashCase {
    const char* name;
    std::function<void(SystemSpec&)> change;
};

// Lets a case reverse any list in one expression. It only has an effect on lists with at least two
// differing entries, which richSpec provides.
template <typename T>
void reverse(std::vector<T>& list) {
    std::reverse(list.begin(), list.end());
}

TEST(GraphHash, IgnoresDeclarationOrderLocationsAndLora) {
    const std::vector<HashCase> cases = {
        {"engines", [](SystemSpec& s) { reverse(s.engines); }},
        {"adapters", [](SystemSpec& s) { reverse(s.adapters); }},
        {"connections", [](SystemSpec& s) { reverse(s.connections); }},
        {"report contracts", [](SystemSpec& s) { reverse(s.reportContracts); }},
        {"proposal returns", [](SystemSpec& s) { reverse(s.proposalReturns); }},
        {"engine ports", [](SystemSpec& s) { reverse(s.engines[1].ports); }},
        {"required capabilities", [](SystemSpec& s) { reverse(s.engines[1].requiredCapabilities); }},
        {"moved to other lines and file",
         [](SystemSpec& s) {
             // Moves file, line and column together, as when a declaration is cut into another
             // file.
             forEachLocation(s, [](SourceLocation& where) {
                 where.file = "elsewhere/other.quelna";
                 where.line += 40;
                 where.column += 3;
             });
         }},
        {"lora changed", [](SystemSpec& s) { s.engines[1].loras[0].rank = 64; }},
        {"lora added",
         [](SystemSpec& s) {
             // Goes to engines[0], which had no LoRA entry, so going from none to one is covered
             // as well as changing and clearing.
             s.engines[0].loras.push_back(LoraSpec{"x", 1, 2.0, {}, "h", false});
         }},
        {"loras removed", [](SystemSpec& s) { s.engines[1].loras.clear(); }},
    };
    const std::uint64_t base = graphHash(richSpec());
    for (const auto& c : cases) {
        // A fresh spec per case keeps one edit from leaking into the next.
        SystemSpec changed = richSpec();
        c.change(changed);
        EXPECT_EQ(graphHash(changed), base) << c.name;
    }
}

TEST(GraphHash, CountsReservedFieldsStoredOrderAndOptionalPresence) {
    const std::vector<HashCase> cases = {
        {"system reserved", [](SystemSpec& s) { s.reserved = 1; }},
        {"connection reserved1", [](SystemSpec& s) { s.connections[0].reserved1 = 1; }},
        {"connection reserved2", [](SystemSpec& s) { s.connections[1].reserved2 = 1; }},
        {"adapter reservedText", [](SystemSpec& s) { s.adapters[0].reservedText = "x"; }},
        {"report inputs swapped", [](SystemSpec& s) { reverse(s.reportContracts[0].inputs); }},
        {"vocabulary swapped",
         [](SystemSpec& s) {
             // Swaps the first two of three words, leaving the set of words and the uncertain word
             // as they were.
             std::swap(s.reportContracts[1].vocabulary[0], s.reportContracts[1].vocabulary[1]);
         }},
        {"tasks swapped", [](SystemSpec& s) { reverse(s.proposalReturns[0].tasks); }},
        {"shape swapped", [](SystemSpec& s) { reverse(s.engines[1].ports[0].shape); }},
        {"capacity absent", [](SystemSpec& s) { s.connections[0].queueCapacity.reset(); }},
        {"capacity present zero", [](SystemSpec& s) { s.connections[0].queueCapacity = 0; }},
        {"fallback present empty", [](SystemSpec& s) { s.fallbackEngine = ""; }},
        {"embedding id", [](SystemSpec& s) { s.engines[0].ports[0].embedding->id += "0"; }},
        {"embedding removed", [](SystemSpec& s) { s.engines[0].ports[0].embedding.reset(); }},
        {"adapter latency", [](SystemSpec& s) { s.adapters[1].latencyNs = 1; }},
        {"threshold", [](SystemSpec& s) { s.reportContracts[0].minimumStability = -0.0; }},
        {"ttl", [](SystemSpec& s) { s.proposalReturns[1].ttlNs = 11; }},
    };
    const std::uint64_t base = graphHash(richSpec());
    // Holds the base and every hash so far. Each case must differ from all of them, not just from
    // the base, so an absent capacity, a capacity of 0 and the base value 4 need three distinct
    // hashes.
    std::vector<std::uint64_t> seen = {base};
    for (const auto& c : cases) {
        SystemSpec changed = richSpec();
        c.change(changed);
        const std::uint64_t hash = graphHash(changed);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), hash), 0) << c.name;
        seen.push_back(hash);
    }
}

TEST(EmbeddingSpaceId, CanonicalKeyIsHexOfTheKeyText) {
    EmbeddingSpaceId space;
    space.model = "m";
    space.tokenizer = "t";
    // Contains the key text's own separators. The expected text carries them unescaped, as
    // "pooling=p;x=;".
    space.pooling = "p;x=";
    space.normalization = "n";
    space.metric = "dot";
    space.dimension = 1024;
    space.dtype = DType::BFloat16;
    space.lora = "l";
    // Doesn't appear in the expected text: the key is computed from the other fields and never
    // from the stored id.
    space.id = "ignored";
    EXPECT_EQ(space.canonicalKey(),
              hex(stableHash64("embedding-space-v1;model=m;tokenizer=t;pooling=p;x=;normalization=n;"
                               "metric=dot;dimension=1024;dtype=5;projection=;lora=l")));
    EXPECT_EQ(EmbeddingSpaceId{}.canonicalKey(),
              hex(stableHash64("embedding-space-v1;model=;tokenizer=;pooling=;normalization=;metric=;"
                               "dimension=0;dtype=6;projection=;lora=")));
}

TEST(EmbeddingSpaceId, CanonicalKeyDropsLeadingZeroNibbles) {
    EmbeddingSpaceId space = completeSpace(1);
    // Looks for a space whose hash has a zero top nibble by trying m0, m1 and so on. About one
    // hash in sixteen qualifies if they are well spread, so the loop is expected to end after a
    // few rounds.
    for (int i = 0; space.canonicalKey().size() == 16; ++i) {
        space.model = "m" + std::to_string(i);
    }
    const std::string key = space.canonicalKey();
    EXPECT_LT(key.size(), 16u);
    EXPECT_NE(key.front(), '0');
    // Counts the characters that are hex digits but not capitals; the count equals the length only
    // if every character is one.
    EXPECT_EQ(
        std::count_if(key.begin(), key.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }),
        static_cast<long>(key.size()));
}

TEST(EmbeddingSpaceId, ConsistencyWithPort) {
    // The last extent 8 matches the dimension 8 used below, and the default dtype matches the
    // space's Float32. Each case then breaks this agreement.
    const PortSpec basePort = [] {
        PortSpec p;
        p.shape = {2, 8};
        return p;
    }();
    const std::vector<std::pair<const char*, std::function<void(EmbeddingSpaceId&, PortSpec&)>>> cases = {
        {"model", [](EmbeddingSpaceId& e, PortSpec&) { e.model.clear(); }},
        {"tokenizer", [](EmbeddingSpaceId& e, PortSpec&) { e.tokenizer.clear(); }},
        {"pooling", [](EmbeddingSpaceId& e, PortSpec&) { e.pooling.clear(); }},
        {"normalization", [](EmbeddingSpaceId& e, PortSpec&) { e.normalization.clear(); }},
        {"metric", [](EmbeddingSpaceId& e, PortSpec&) { e.metric.clear(); }},
        {"zero dimension",
         [](EmbeddingSpaceId& e, PortSpec& p) {
             // The last extent is set to 0 and the id is recomputed, so the zero dimension itself
             // is the only thing left to refuse.
             e.dimension = 0;
             p.shape = {0};
             e.id = e.canonicalKey();
         }},
        {"empty shape", [](EmbeddingSpaceId&, PortSpec& p) { p.shape.clear(); }},
        {"last dimension differs",
         [](EmbeddingSpaceId&, PortSpec& p) {
             // The value 8 is still in the shape but no longer last, which shows that only the
             // last extent is compared with the dimension.
             p.shape = {8, 2};
         }},
        {"dtype differs", [](EmbeddingSpaceId&, PortSpec& p) { p.dtype = DType::Float16; }},
        {"stale id", [](EmbeddingSpaceId& e, PortSpec&) { e.metric = "dot"; }},
    };
    const EmbeddingSpaceId space = completeSpace(8);
    EXPECT_TRUE(space.isConsistentWith(basePort));
    EmbeddingSpaceId withOptional = space;
    withOptional.projection = "proj";
    withOptional.lora = "lora";
    // The key covers projection and lora, so the id must be refreshed after setting them or it
    // would count as stale.
    withOptional.id = withOptional.canonicalKey();
    EXPECT_TRUE(withOptional.isConsistentWith(basePort));
    for (const auto& [name, change] : cases) {
        // Works on copies, so every case starts from the consistent pair checked above.
        EmbeddingSpaceId e = space;
        PortSpec p = basePort;
        change(e, p);
        EXPECT_FALSE(e.isConsistentWith(p)) << name;
    }
}

TEST(TextRules, IdentifierSchemaAndEmbeddingFamily) {
    // The three answers are independent: "Embedding/01" is both a supported schema and in the
    // embedding family, "Embedding/7" only in the family, and "Embedding" only an identifier.
    struct Case {
        std::string text;
        bool identifier;
        bool schema;
        bool embedding;
    };
    // Both kinds of id end at 255 bytes: 253 letters plus "/1" pass, 254 plus "/1" do not. The
    // version is read as a number, so "0001" counts as 1, while 4294967297, which is 2^32 + 1 and
    // would wrap to 1 in 32 bits, must be refused.
    const std::vector<Case> cases = {
        {"", false, false, false},
        {"1.a-b_C", true, false, false},
        {std::string(255, 'a'), true, false, false},
        {std::string(256, 'a'), false, false, false},
        {"a b", false, false, false},
        {"caf\xc3\xa9", false, false, false},
        {"a/1", false, true, false},
        {"x/0001", false, true, false},
        {"/1", false, false, false},
        {"x/", false, false, false},
        {"x/1/1", false, false, false},
        {"x/ 1", false, false, false},
        {"x/2", false, false, false},
        {"x/1.0", false, false, false},
        {"x/4294967297", false, false, false},
        {"x/00000000000000000001", false, true, false},
        {"a b\xff/1", false, true, false},
        {std::string(253, 'f') + "/1", false, true, false},
        {std::string(254, 'f') + "/1", false, false, false},
        {"Embedding/", false, false, true},
        {"Embedding/7", false, false, true},
        {"Embedding/01", false, true, true},
        {"embedding/1", false, true, false},
        {"Embedding", true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidIdentifier(c.text), c.identifier) << c.text;
        EXPECT_EQ(isSupportedSchemaId(c.text), c.schema) << c.text;
        EXPECT_EQ(isEmbeddingSchema(c.text), c.embedding) << c.text;
    }
}

TEST(TensorSizes, ElementSizesCountsAndOverflow) {
    // Codes 8 and 255 lie outside the known types and must give size 0 rather than a guess.
    const std::vector<std::pair<std::uint8_t, std::uint64_t>> sizes = {
        {0, 1}, {1, 1}, {2, 4}, {3, 8}, {4, 2}, {5, 2}, {6, 4}, {7, 8}, {8, 0}, {255, 0}};
    for (const auto& [code, size] : sizes) {
        // The cast makes the message show a number; a uint8_t would be printed as a character.
        EXPECT_EQ(dtypeByteSize(static_cast<DType>(code)), size) << int(code);
    }

    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Count and byte size are expected separately, since the count can be valid while the byte
    // size is not, as for the unknown dtype 9.
    struct Case {
        std::vector<std::uint64_t> shape;
        DType dtype;
        std::optional<std::uint64_t> count;
        std::optional<std::uint64_t> bytes;
    };
    // An empty shape and a zero extent give no count at all, not 1 or 0. 2^32 times 2^32 is 2^64
    // and overflows the count. At 8 bytes per element, kMax / 8 is 2^61 - 1 and gives 2^64 - 8,
    // which still fits; one element more gives 2^64 and does not.
    const std::vector<Case> cases = {
        {{}, DType::Float32, std::nullopt, std::nullopt},
        {{3}, DType::Float32, 3, 12},
        {{2, 3, 4}, DType::Float64, 24, 192},
        {{3, 0}, DType::UInt8, std::nullopt, std::nullopt},
        {{3}, static_cast<DType>(9), 3, std::nullopt},
        {{4294967296, 4294967296}, DType::Bool, std::nullopt, std::nullopt},
        {{kMax}, DType::UInt8, kMax, kMax},
        {{kMax}, DType::Float16, kMax, std::nullopt},
        {{kMax / 8}, DType::Int64, kMax / 8, kMax / 8 * 8},
        {{kMax / 8 + 1}, DType::Int64, kMax / 8 + 1, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shapeElementCount(c.shape), c.count) << c.shape.size();
        EXPECT_EQ(tensorByteSize(c.shape, c.dtype), c.bytes) << c.shape.size();
    }
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
