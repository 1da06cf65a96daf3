/*
 * Checks that declaration text turns into the expected SystemSpec, or is refused with an exact
 * message, line and column. One large sample is compared struct by struct with specs built by
 * hand, and tables of broken inputs go through expectErrorAtMarker, which works out the expected
 * position from an "@" in the text. Further cases cover errors raised by the lexer and by the
 * validator that runs on a parsed spec, and a parser given no tokens. The SystemFile fixture gives
 * each file test its own scratch directory, where parseSystemFile meets real files, a directory
 * and a FIFO.
 */
#include "declaration/system_parser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "declaration/quelna_error.hpp"
#include "orchestration/encoding/stable_hash.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using namespace Orchestration;

// A label for locations: the tests hand parseSystemText the declaration itself, and this string is
// what comes back as the file part of each expected SourceLocation.
constexpr const char* kFile = "decl/SYSTEM.quelna";

// One valid declaration using every construct of the language.
const std::string kEveryConstruct = R"(quelna "0.4-alpha";
system demo {
  engine sensor using jorv config "cfg-sensor" {
    output spikes schema "spikes/1" shape [4] dtype float32 clock jorv;
    input proposal schema "proposal/1" shape [4] dtype float32 clock jorv;
  }
  engine "lm" using transformer config "cfg-lm" {
    input state schema "spikes/1" shape [4] dtype float32 clock jorv;
    output report schema "proposal/1" shape [4] dtype float32 clock jorv;
    output embed schema "Embedding/1" shape [2, 768] dtype float16 clock token embedding model "m" tokenizer "t" pooling "mean" normalization "l2" metric "cosine" projection "p" lora "none";
    lora style rank 8 alpha 16 targets [q_proj, "v_proj"] artifact "lora-hash";
  };
  engine sink using sync config "cfg-sink" {
    input in schema "Embedding/1" shape [2, 768] dtype float16 clock token embedding model "m" tokenizer "t" pooling "mean" normalization "l2" metric "cosine" projection "p" lora "none";
  }
  adapter pass using identity config "cfg-pass" {
    input i schema "Embedding/1" shape [2, 768] dtype float16 clock token embedding model "m" tokenizer "t" pooling "mean" normalization "l2" metric "cosine" projection "p" lora "none";
    weight_hash "w1";
    output o schema "Embedding/1" shape [2, 768] dtype float16 clock token embedding model "m" tokenizer "t" pooling "mean" normalization "l2" metric "cosine" projection "p" lora "none";
    weight_hash "w2";
  };
  connect c1 sensor.spikes -> lm.state delay 10ms queue 8 overflow block;
  connect c2 lm.report -> sensor.proposal delay 1 us queue 1 overflow block;
  connect c3 "lm".embed -> sink.in through pass delay 0 ns queue 16 overflow drop_oldest realtime_lossy;
  report_contract rc using lm {
    inputs [sensor.spikes];
    vocabulary ["calm", "alert"];
    vocabulary ["unsure"];
    uncertain "calm";
    uncertain "unsure";
    max_tokens 16;
    minimum_confidence 0.5;
    minimum_stability 1;
  };
  proposal_return pr from rc to sensor.proposal { ttl 1 s; tasks ["steer"]; ttl 5 ms; tasks ["hold"]; }
  scheduling deterministic;
  failure isolate_engine;
  failure stop_system;
}
)";

// Positions are 1-based and count within kEveryConstruct, whose first line is the quelna clause
// because the raw string opens right before it. In "  engine sensor" two spaces, the six letters
// of the keyword and one space put the id at column 10, hence at(3, 10). Adding or moving a line
// in the sample shifts every location expected below it.
SourceLocation at(std::int32_t line, std::int32_t column) {
    return SourceLocation{kFile, line, column};
}

// The embedding clause names neither a dimension nor a dtype. Both are expected from the port
// around it: 768 is the last extent of shape [2, 768], and Float16 is the port's own dtype. The
// sample repeats one identical clause on four ports, so this single value serves them all.
EmbeddingSpaceId expectedEmbedding() {
    EmbeddingSpaceId embedding;
    embedding.model = "m";
    embedding.tokenizer = "t";
    embedding.pooling = "mean";
    embedding.normalization = "l2";
    embedding.metric = "cosine";
    embedding.dimension = 768;
    embedding.dtype = DType::Float16;
    embedding.projection = "p";
    embedding.lora = "none";
    // Sixteen hex digits hold a 64-bit hash, and the seventeenth byte is for the terminating zero.
    char hex[17];
    // The id is the hash of one canonical string, so field order, separators and the version
    // prefix are all part of the contract: changing any of them changes every id. The dtype goes
    // in as the number 4, not as its name. Because %llx does not pad, a hash with leading zero
    // digits gives an id shorter than sixteen characters.
    std::snprintf(hex, sizeof hex, "%llx",
                  static_cast<unsigned long long>(stableHash64(
                      "embedding-space-v1;model=m;tokenizer=t;pooling=mean;normalization=l2;metric=cosine;"
                      "dimension=768;dtype=4;projection=p;lora=none")));
    embedding.id = hex;
    return embedding;
}

// Builds a port without touching its embedding, which therefore keeps its default; ports that have
// an embedding clause go through embeddingPort instead.
PortSpec port(std::string id, PortDirection direction, std::string schema, std::vector<std::uint64_t> shape,
              DType dtype, ClockDomain clock, SourceLocation location) {
    PortSpec port;
    port.id = std::move(id);
    port.direction = direction;
    port.schema = std::move(schema);
    port.shape = std::move(shape);
    port.dtype = dtype;
    port.clock = clock;
    port.location = std::move(location);
    return port;
}

PortSpec embeddingPort(std::string id, PortDirection direction, SourceLocation location) {
    // The schema, shape, dtype and clock are fixed here to match the ports of the sample that
    // carry an embedding clause, so callers vary just the id, direction and location.
    PortSpec result = port(std::move(id), direction, "Embedding/1", {2, 768}, DType::Float16,
                           ClockDomain::Token, std::move(location));
    result.embedding = expectedEmbedding();
    return result;
}

// The sample also fixes how repeated clauses combine. Lists grow: the two vocabulary lines give
// calm, alert, unsure, and the two tasks lines give steer, hold. Single values are replaced:
// weight_hash ends as "w2", uncertain as "unsure" and ttl as 5 ms. It also shows that a block may
// close with or without ';', and that an id may be written bare or quoted, since engine "lm" is
// reached through both lm.state and "lm".embed.
TEST(SystemParser, EveryConstructYieldsTheExpectedSpec) {
    const SystemSpec spec = parseSystemText(kEveryConstruct, kFile);

    EXPECT_EQ(spec.name, "demo");
    EXPECT_EQ(spec.scheduling, SchedulingPolicy::Deterministic);
    EXPECT_EQ(spec.failurePolicy, FailurePolicy::StopSystem);  // the last clause decides
    EXPECT_FALSE(spec.fallbackEngine.has_value());
    EXPECT_EQ(spec.reserved, 0);

    // ASSERT rather than EXPECT, here and before the other lists, because the indexing that
    // follows would read past the end of a shorter vector.
    ASSERT_EQ(spec.engines.size(), 3u);
    EngineSpec sensor;
    sensor.id = "sensor";
    sensor.kind = EngineKind::Jorv;
    sensor.configHash = "cfg-sensor";
    sensor.location = at(3, 10);
    // Ports are expected in source order with inputs and outputs mixed, not grouped by direction.
    sensor.ports = {
        port("spikes", PortDirection::Output, "spikes/1", {4}, DType::Float32, ClockDomain::Jorv, at(4, 12)),
        port("proposal", PortDirection::Input, "proposal/1", {4}, DType::Float32, ClockDomain::Jorv,
             at(5, 11)),
    };
    EXPECT_EQ(spec.engines[0], sensor);

    EngineSpec lm;
    lm.id = "lm";
    lm.kind = EngineKind::Transformer;
    lm.configHash = "cfg-lm";
    lm.location = at(7, 10);
    lm.ports = {
        port("state", PortDirection::Input, "spikes/1", {4}, DType::Float32, ClockDomain::Jorv, at(8, 11)),
        port("report", PortDirection::Output, "proposal/1", {4}, DType::Float32, ClockDomain::Jorv,
             at(9, 12)),
        embeddingPort("embed", PortDirection::Output, at(10, 12)),
    };
    LoraSpec lora;
    lora.id = "style";
    lora.rank = 8;
    // Alpha is written as the integer 16 but held as a floating-point number; a fractional alpha
    // is refused, as the case with 8.5 further down shows.
    lora.alpha = 16.0;
    // Targets may mix bare and quoted names: [q_proj, "v_proj"] yields two plain strings without
    // quotes.
    lora.targets = {"q_proj", "v_proj"};
    lora.artifactHash = "lora-hash";
    // No word of the lora clause sets this flag, yet a parsed LoRA is expected to have it true.
    lora.reservedFlag = true;
    lm.loras = {lora};
    EXPECT_EQ(spec.engines[1], lm);
    // The sample has no clause for the API version or for required capabilities, so these two
    // lines pin the values an engine gets without one.
    EXPECT_EQ(spec.engines[1].semanticApiVersion, 1u);
    EXPECT_TRUE(spec.engines[1].requiredCapabilities.empty());

    EngineSpec sink;
    sink.id = "sink";
    sink.kind = EngineKind::Sync;
    sink.configHash = "cfg-sink";
    sink.location = at(13, 10);
    sink.ports = {embeddingPort("in", PortDirection::Input, at(14, 11))};
    EXPECT_EQ(spec.engines[2], sink);

    ASSERT_EQ(spec.adapters.size(), 1u);
    AdapterSpec pass;
    pass.id = "pass";
    pass.kind = AdapterKind::Identity;
    pass.configHash = "cfg-pass";
    pass.location = at(16, 11);
    pass.input = embeddingPort("i", PortDirection::Input, at(17, 11));
    pass.output = embeddingPort("o", PortDirection::Output, at(19, 12));
    // The sample places a weight_hash both before and after the output port, so this also shows
    // that adapter properties may be interleaved with the ports.
    pass.weightHash = "w2";
    EXPECT_EQ(spec.adapters[0], pass);

    ASSERT_EQ(spec.connections.size(), 3u);
    ConnectionSpec c1;
    c1.id = "c1";
    c1.from = {"sensor", "spikes"};
    c1.to = {"lm", "state"};
    // Delays are stored in nanoseconds whatever the unit in the text: 10ms is 10 x 1,000,000.
    c1.delayNs = 10'000'000;
    c1.queueCapacity = 8;
    c1.overflow = OverflowPolicy::Block;
    c1.location = at(22, 11);
    EXPECT_EQ(spec.connections[0], c1);
    // Starting from c1 carries over the Block policy and the untouched defaults, so only the
    // fields that differ are set. A field added to c1 above would silently be expected of c2 as
    // well.
    ConnectionSpec c2 = c1;
    c2.id = "c2";
    c2.from = {"lm", "report"};
    c2.to = {"sensor", "proposal"};
    c2.delayNs = 1'000;
    c2.queueCapacity = 1;
    c2.location = at(23, 11);
    EXPECT_EQ(spec.connections[1], c2);
    ConnectionSpec c3;
    c3.id = "c3";
    c3.from = {"lm", "embed"};
    c3.to = {"sink", "in"};
    // The adapter is referred to by its id and is not resolved into the connection; c1 and c2 have
    // no through clause and leave this field at its default.
    c3.through = "pass";
    c3.delayNs = 0;
    c3.queueCapacity = 16;
    c3.overflow = OverflowPolicy::DropOldest;
    c3.realtimeLossy = true;
    c3.location = at(24, 11);
    EXPECT_EQ(spec.connections[2], c3);

    ASSERT_EQ(spec.reportContracts.size(), 1u);
    ReportContractSpec rc;
    rc.id = "rc";
    rc.transformerEngine = "lm";
    rc.inputs = {{"sensor", "spikes"}};
    rc.vocabulary = {"calm", "alert", "unsure"};
    rc.uncertain = "unsure";
    rc.maxTokens = 16;
    rc.minimumConfidence = 0.5;
    // The sample writes this as the integer 1, which shows that a property taking a number accepts
    // whole values too, unlike max_tokens, which refuses 1.0.
    rc.minimumStability = 1.0;
    rc.location = at(25, 19);
    EXPECT_EQ(spec.reportContracts[0], rc);

    ASSERT_EQ(spec.proposalReturns.size(), 1u);
    ProposalReturnSpec pr;
    pr.id = "pr";
    pr.reportContract = "rc";
    pr.target = {"sensor", "proposal"};
    pr.tasks = {"steer", "hold"};
    // The sample first says ttl 1 s and then ttl 5 ms; the later one wins, giving 5 x 1,000,000
    // ns.
    pr.ttlNs = 5'000'000;
    pr.location = at(35, 19);
    EXPECT_EQ(spec.proposalReturns[0], pr);
}

// Two jorv engines joined by one connection; `clause` completes "connect c a.o -> b.i".
std::string twoEngines(const std::string& clause) {
    // The ports agree in schema, shape, dtype and clock, leaving the clause as the one varying
    // part. Pass it without a trailing ';', which is added here.
    return "system s {\n"
           "  engine a using jorv config \"h\" { output o schema \"x/1\" shape [2] dtype float32 clock "
           "external; }\n"
           "  engine b using jorv config \"h\" { input i schema \"x/1\" shape [2] dtype float32 clock "
           "external; }\n"
           "  connect c a.o -> b.i " +
           clause + ";\n}";
}

// The number and its unit may touch or be separated by a space. The upper bound is tested by the
// converted value: 9223372036 s becomes 9223372036000000000 ns and still fits in int64, while one
// second more would not. The last case is the int64 maximum itself, given directly in ns.
TEST(SystemParser, DelaysAtTheirBoundariesAndInEveryUnit) {
    struct Case {
        std::string delay;
        std::int64_t nanoseconds;
    };
    const std::vector<Case> cases = {
        {"10ms", 10'000'000},
        {"10 ms", 10'000'000},
        {"7 ns", 7},
        {"3 us", 3'000},
        {"9223372036 s", 9'223'372'036'000'000'000},
        {"9223372036854775807 ns", 9'223'372'036'854'775'807},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay);
        const SystemSpec spec =
            parseSystemText(twoEngines("delay " + c.delay + " queue 4 overflow block"), kFile);
        ASSERT_EQ(spec.connections.size(), 1u);
        EXPECT_EQ(spec.connections[0].delayNs, c.nanoseconds);
    }
}

// Both ends of the range 1..1024 are inclusive; the values just outside, 0 and 1025, are among the
// report contract errors.
TEST(SystemParser, MaxTokensBoundsAreAccepted) {
    for (const std::string value : {"1", "1024"}) {
        // A fresh copy for each value, since the replacement removes the "max_tokens 16" that the
        // next round has to find.
        std::string text = kEveryConstruct;
        // 13 is the length of "max_tokens 16", so the old number goes too and the ';' after it
        // stays.
        text.replace(text.find("max_tokens 16"), 13, "max_tokens " + value);
        EXPECT_EQ(parseSystemText(text, kFile).reportContracts.at(0).maxTokens, std::stoul(value));
    }
}

// Parses text in which "@" marks where the error must be reported (the marker is removed).
void expectErrorAtMarker(const std::string& marked, const std::string& message) {
    const std::size_t marker = marked.find('@');
    // A missing marker is a mistake in the test case. The fatal assertion leaves just this helper,
    // so a caller's loop goes on with its next case.
    ASSERT_NE(marker, std::string::npos) << marked;
    std::string text = marked;
    // Only the first "@" is taken out, so a case cannot contain a second one meant as a marker.
    text.erase(marker, 1);
    std::int32_t line = 1;
    std::int32_t column = 1;
    for (std::size_t i = 0; i < marker; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    try {
        parseSystemText(text, kFile);
        // Reached when parsing succeeds. An exception of another type is not caught here and ends
        // the whole test, including the remaining table rows.
        ADD_FAILURE() << "no error";
    } catch (const QuelnaError& error) {
        // The full message must match, so what() has to be free of any file or position prefix;
        // the position is checked through the separate fields.
        EXPECT_EQ(std::string(error.what()), message);
        EXPECT_EQ(error.line, line);
        EXPECT_EQ(error.column, column);
    }
}

// The marker shows which token is current when an error is raised. A missing token is reported
// where it should have stood, while a bad value that was already consumed is reported at the token
// after it, as with "scheduling fair" followed by the marker. The marker therefore often sits
// behind the offending word.
TEST(SystemParser, ErrorsOfTheDeclarationAndItsBody) {
    // A complete, valid engine, so that the rows using it fail for the reason under test and not
    // for lack of an engine.
    const std::string engine =
        "engine e using jorv config \"c\" { output o schema \"x/1\" shape [1] dtype float32 clock external; "
        "}";
    // Some rows settle which of two errors wins. "scheduling fair" without a ';' complains about
    // the policy, because the policy is checked first. A system without engines is reported at its
    // name, not at its closing brace. A quoted "engine" is not accepted as a keyword, though
    // quoted ids are fine. Running out of input inside the body gives the same message as an
    // unknown item, and a ';' after the final brace is refused, unlike after inner blocks.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"@", "expected 'system'"},
        {"quelna \"1\"; @quelna \"2\"; system s { " + engine + " }", "expected 'system'"},
        {"quelna @1; system s {}", "expected version string"},
        {"quelna \"1\" @system s {}", "expected ';'"},
        {"system @{ }", "expected system name"},
        {"system s @engine", "expected '{' after system name"},
        {"system s { " + engine + " } @;", "unexpected token after system declaration"},
        {"system @s {\n}", "system must declare at least one engine"},
        {"system s { @\"engine\" e using jorv config \"c\" {} }",
         "expected engine, adapter, connect, report_contract, proposal_return, scheduling or failure"},
        {"system s { " + engine + " @",
         "expected engine, adapter, connect, report_contract, proposal_return, scheduling or failure"},
        {"system s { " + engine + " scheduling fair @; }", "only deterministic scheduling is supported"},
        {"system s { " + engine + " scheduling fair @}", "only deterministic scheduling is supported"},
        {"system s { " + engine + " scheduling @; }", "expected scheduling policy"},
        {"system s { " + engine + " failure fallback @; }", "unknown failure policy 'fallback'"},
        {"system s { " + engine + " failure stop_system @}", "expected ';'"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        expectErrorAtMarker(text, message);
    }
}

TEST(SystemParser, ErrorsOfEnginesPortsAndLoras) {
    // The prefixes leave the system and engine blocks open, so each row supplies the rest,
    // including the closing braces when it gets that far.
    const std::string head = "system s { engine e using ";
    const std::string lora = "lora l rank 4 alpha 8 targets [q] artifact \"a\";";
    const std::string output = "output o schema \"x/1\" shape ";
    // Kinds and dtypes are case-sensitive: Jorv and Float32 are unknown. A lora in a sync engine
    // is refused at its keyword, before its contents are read, whereas a bad rank is noticed only
    // after the closing ';' of the clause. Rank 4294967296 is 2^32, whose low 32 bits are all
    // zero, and it gets the same message as rank 0. Shape and target lists need at least one item,
    // and the words of an embedding clause must come in their fixed order.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {head + "Jorv @config \"c\" {} }", "unknown engine kind 'Jorv'"},
        {head + "jorv @\"c\" {} }", "expected 'config'"},
        {head + "jorv config @c {} }", "expected engine config hash"},
        {head + "jorv config \"c\" @[ }", "expected '{' after engine config"},
        {head + "jorv config \"c\" { @port p; } }", "expected input, output or lora"},
        {head + "sync config \"c\" { @" + lora + " } }", "lora is valid only for transformer engines"},
        {head + "transformer config \"c\" { lora l rank 4 alpha @8.5 targets [q] artifact \"a\"; } }",
         "expected integer LoRA alpha"},
        {head + "transformer config \"c\" { lora l rank 0 alpha 8 targets [q] artifact \"a\"; @} }",
         "LoRA requires positive rank and targets"},
        {head + "transformer config \"c\" { lora l rank 4294967296 alpha 8 targets [q] artifact \"a\"; @} }",
         "LoRA requires positive rank and targets"},
        {head + "transformer config \"c\" { lora l rank 4 alpha 8 targets [@] artifact \"a\"; } }",
         "expected LoRA target"},
        {head + "transformer config \"c\" { lora l rank 4 alpha 8 targets [q @artifact \"a\"; } }",
         "expected ']' after LoRA targets"},
        {head + "jorv config \"c\" { " + output + "[@] dtype float32 clock external; } }",
         "expected integer shape dimension"},
        {head + "jorv config \"c\" { " + output + "[4, 0@] dtype float32 clock external; } }",
         "shape dimensions must be positive"},
        {head + "jorv config \"c\" { " + output + "[@2.5] dtype float32 clock external; } }",
         "expected integer shape dimension"},
        {head + "jorv config \"c\" { " + output + "@4 dtype float32 clock external; } }",
         "expected '[' before shape"},
        {head + "jorv config \"c\" { " + output + "[4 @dtype float32 clock external; } }",
         "expected ']' after shape"},
        {head + "jorv config \"c\" { " + output + "[4] dtype Float32 @clock external; } }",
         "unknown dtype 'Float32'"},
        {head + "jorv config \"c\" { " + output + "[4] dtype float32 clock wall@; } }",
         "unknown clock domain 'wall'"},
        {head + "jorv config \"c\" { output o schema @x shape [4] dtype float32 clock external; } }",
         "expected schema id"},
        {head + "jorv config \"c\" { output @; } }", "expected port id"},
        {head + "jorv config \"c\" { " + output + "[4] dtype float32 clock external @} }", "expected ';'"},
        {head + "jorv config \"c\" { " + output +
             "[4] dtype float32 clock external embedding model \"m\" @pooling \"x\"; } }",
         "expected 'tokenizer'"},
        {head + "jorv config \"c\" { " + output +
             "[4] dtype float32 clock external embedding model \"m\" tokenizer \"t\" pooling \"p\" "
             "normalization \"n\" metric \"c\" projection \"p\" lora @none; } }",
         "expected embedding LoRA hash"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        expectErrorAtMarker(text, message);
    }
}

TEST(SystemParser, ErrorsOfAdaptersAndConnections) {
    // This engine has no input port, yet the rows below connect to e.i. That does no harm, since
    // each row fails while being parsed and names are not compared with declared ports at that
    // stage.
    const std::string engine =
        "engine e using jorv config \"c\" { output o schema \"x/1\" shape [1] dtype float32 clock external; "
        "} ";
    const std::string head = "system s { " + engine;
    const std::string port = "schema \"x/1\" shape [1] dtype float32 clock external;";
    // An adapter lacking a port is reported after its closing brace and after an optional ';', so
    // the two such rows place the marker differently. In a connection, delay must come before
    // queue. Units are bare, lower-case words: "ms" in quotes, msec and MS each fail. The overflow
    // rows sit just above the limit: 9223372036854 ms would still fit in int64 nanoseconds, but
    // 9223372036855 ms does not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {head + "adapter a using conv @config \"c\" {} }", "unknown adapter kind 'conv'"},
        {head + "adapter a using linear config \"c\" @} }", "expected '{' after adapter config"},
        {head + "adapter a using linear config \"c\" { @lora l; } }",
         "expected adapter input, output or weight_hash"},
        {head + "adapter a using linear config \"c\" { weight_hash @w; } }", "expected weight hash"},
        {head + "adapter a using identity config \"c\" { input i " + port + " }; @}",
         "adapter requires input and output ports"},
        {head + "adapter a using identity config \"c\" { output o " + port + " } @}",
         "adapter requires input and output ports"},
        {head + "connect @1 e.o -> e.i delay 1 ms queue 4 overflow block; }", "expected connection id"},
        {head + "connect c e @-> e.i delay 1 ms queue 4 overflow block; }", "expected '.' in endpoint"},
        {head + "connect c e.@1 -> e.i delay 1 ms queue 4 overflow block; }", "expected endpoint port"},
        {head + "connect c e.o @e.i delay 1 ms queue 4 overflow block; }", "expected '->'"},
        {head + "connect c e.o -> @.i delay 1 ms queue 4 overflow block; }", "expected endpoint engine"},
        {head + "connect c e.o -> e.i through @; }", "expected adapter id"},
        {head + "connect c e.o -> e.i @queue 4 delay 1 ms overflow block; }", "expected 'delay'"},
        {head + "connect c e.o -> e.i delay @-1 ms queue 4 overflow block; }", "expected integer delay"},
        {head + "connect c e.o -> e.i delay @1.5 ms queue 4 overflow block; }", "expected integer delay"},
        {head + "connect c e.o -> e.i delay 1 @\"ms\" queue 4 overflow block; }",
         "delay requires ns, us, ms or s unit"},
        {head + "connect c e.o -> e.i delay 1 msec @queue 4 overflow block; }",
         "unknown duration unit 'msec'"},
        {head + "connect c e.o -> e.i delay 1 MS @queue 4 overflow block; }", "unknown duration unit 'MS'"},
        {head + "connect c e.o -> e.i delay 9223372037 s @queue 4 overflow block; }",
         "delay overflows int64 nanoseconds"},
        {head + "connect c e.o -> e.i delay 9223372036855 ms @queue 4 overflow block; }",
         "delay overflows int64 nanoseconds"},
        {head + "connect c e.o -> e.i delay 1 ms queue 0 @overflow block; }",
         "queue capacity must be positive"},
        {head + "connect c e.o -> e.i delay 1 ms queue @many overflow block; }",
         "expected integer queue capacity"},
        {head + "connect c e.o -> e.i delay 1 ms queue 4 overflow drop@; }",
         "unknown overflow policy 'drop'"},
        {head + "connect c e.o -> e.i delay 1 ms queue 4 overflow block @lossy; }", "expected ';'"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        expectErrorAtMarker(text, message);
    }
}

TEST(SystemParser, ErrorsOfReportContractsAndProposalReturns) {
    const std::string head =
        "system s { engine e using jorv config \"c\" { output o schema \"x/1\" shape [1] dtype float32 clock "
        "external; } ";
    // Both prefixes stop inside an open block and refer to ids that are never declared (t and r),
    // which is enough because the rows fail before such references matter.
    const std::string rc = head + "report_contract r using t { ";
    const std::string pr = head + "proposal_return p from r to e.i { ";
    // Completeness is checked once a block is closed, so a missing property is reported at the
    // token after the '}' and its optional ';'. Vocabulary items, tasks and uncertain need quotes,
    // while inputs take endpoints such as e.o. Neighbouring items need a comma: "[e.o e.p]" asks
    // for the ']' instead. A ttl is read by the same rules as a delay, so its errors speak of a
    // delay.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {head + "report_contract @{ }", "expected report contract id"},
        {head + "report_contract r using t @[ }", "expected '{' after report contract"},
        {rc + "max_tokens 0@; } }", "max_tokens must be within 1..1024"},
        {rc + "max_tokens 1025@; } }", "max_tokens must be within 1..1024"},
        {rc + "max_tokens @1.0; } }", "expected integer max_tokens"},
        {rc + "@tokens 4; } }", "unknown report_contract property"},
        {rc + "@\"inputs\" [e.o]; } }", "unknown report_contract property"},
        {rc + "inputs [e.o]; } @}",
         "report_contract requires inputs, vocabulary, uncertain, max_tokens, minimum_confidence and "
         "minimum_stability"},
        {rc + "inputs @e.o; } }", "expected '[' before report inputs"},
        {rc + "inputs [e.o @e.p]; } }", "expected ']' after report inputs"},
        {rc + "vocabulary [@calm]; } }", "expected report vocabulary item"},
        {rc + "vocabulary @\"calm\"; } }", "expected '[' before report vocabulary"},
        {rc + "vocabulary [\"calm\" @; } }", "expected ']' after report vocabulary"},
        {rc + "uncertain @calm; } }", "expected uncertain vocabulary item"},
        {rc + "uncertain \"calm\" @} }", "expected ';'"},
        {rc + "minimum_confidence @\"0.5\"; } }", "expected number minimum_confidence"},
        {rc + "minimum_stability @high; } }", "expected number minimum_stability"},
        {head + "proposal_return p @to r to e.i {} }", "expected 'from'"},
        {head + "proposal_return p from r to e.i @[ }", "expected '{' after proposal return"},
        {pr + "@priority 1; } }", "unknown proposal_return property"},
        {pr + "tasks [\"steer\"]; } @}", "proposal_return requires tasks and ttl"},
        {pr + "ttl 5 ms; }; @}", "proposal_return requires tasks and ttl"},
        {pr + "ttl 5@; } }", "delay requires ns, us, ms or s unit"},
        {pr + "ttl 9223372037 s@; } }", "delay overflows int64 nanoseconds"},
        {pr + "tasks [@steer]; } }", "expected proposal task"},
        {pr + "tasks @\"steer\"; } }", "expected '[' before proposal tasks"},
        {pr + "tasks [\"steer\" @} }", "expected ']' after proposal tasks"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        expectErrorAtMarker(text, message);
    }
}

// The marker case expects a QuelnaError whose text comes from the lexer. The second input holds
// 9223372036854775808, one more than the int64 maximum, and here the expected exception is
// std::out_of_range, with no position attached.
TEST(SystemParser, LexerErrorsPassThroughUnchanged) {
    expectErrorAtMarker("system s {\n  @$ }", "neznamy znak '$'");
    EXPECT_THROW(
        parseSystemText("system s { engine e using jorv config \"c\" { output o schema \"x/1\" shape "
                        "[9223372036854775808] dtype float32 clock external; } }",
                        kFile),
        std::out_of_range);
}

TEST(SystemParser, FirstValidatorFindingBecomesAQuelnaErrorAtItsLocation) {
    // Shared by the engines below so that, in the first case, the repeated id is what the
    // validator finds. The text is well formed, so parsing itself gets through to the end.
    const std::string engine = "{ output o schema \"x/1\" shape [1] dtype float32 clock external; }";
    // The second engine's id stands at line 3, column 10.
    expectErrorAtMarker("system s {\n  engine a using jorv config \"c\" " + engine +
                            "\n  engine @a using jorv config \"c\" " + engine + "\n}",
                        "engine.a: invalid or duplicate engine identity");
    // A system-level finding carries the empty location.
    try {
        // Quoting lets a name with a space through the grammar; it is the identity check
        // afterwards that refuses it. Line and column are then 0, a value no real token has
        // because positions start at 1.
        parseSystemText("system \"bad name\" { engine a using jorv config \"c\" " + engine + " }", kFile);
        ADD_FAILURE() << "no error";
    } catch (const QuelnaError& error) {
        EXPECT_STREQ(error.what(), "system.id: invalid or empty system identity");
        EXPECT_EQ(error.line, 0);
        EXPECT_EQ(error.column, 0);
    }
}

TEST(SystemParser, TokensWithoutAnEndTokenHitTheCursorGuard) {
    try {
        SystemParser({}, kFile).parseSystem();
        // QuelnaError is caught first so that it counts as a failure; if it derives from
        // std::runtime_error, the reverse order would let the general handler take it.
        ADD_FAILURE() << "no error";
    } catch (const QuelnaError& error) {
        ADD_FAILURE() << "QuelnaError " << error.what();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "internal system parser cursor past end of token stream");
    }
}

// Gives each test an empty directory named after the test, so tests in this fixture do not share
// files even when they run at the same time.
class SystemFile : public testing::Test {
protected:
    void SetUp() override {
        directory_ = std::filesystem::path(testing::TempDir()) /
                     ("quelna-system-file-" +
                      std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears whatever an interrupted earlier run left behind. Without this, mkfifo would fail
        // on a FIFO that already exists.
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::filesystem::path directory_;
};

TEST_F(SystemFile, ReadsRawBytesAndRecordsThePathInLocations) {
    const std::filesystem::path path = directory_ / "SYSTEM.quelna";
    // Binary mode keeps the \r\n pairs as written on every platform. The stream is a temporary, so
    // it is flushed and closed at the end of this statement, before the file is parsed.
    std::ofstream(path, std::ios::binary)
        << "system s {\r\n  engine a using jorv config \"c\" {\r\n"
           "    output o schema \"x/1\" shape [1] dtype float32 clock external;\r\n"
           "  }\r\n}\r\n";
    const SystemSpec spec = parseSystemFile(path);
    ASSERT_EQ(spec.engines.size(), 1u);
    EXPECT_EQ(spec.engines[0].location, (SourceLocation{path.string(), 2, 10}));
    EXPECT_EQ(spec.engines[0].ports.at(0).location, (SourceLocation{path.string(), 3, 12}));
}

// All three paths must give the same plain std::runtime_error with the path in its text. A
// QuelnaError is a failure here, since there is no declaration text that a position could refer
// to.
TEST_F(SystemFile, MissingFileDirectoryOrFifoCannotBeOpened) {
    // A FIFO must be refused, not waited on for a writer that never comes.
    const std::filesystem::path fifo = directory_ / "fifo.quelna";
    // Mode 0600 lets the owner read and write, so the refusal cannot be put down to missing
    // permissions.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::filesystem::path& path : {directory_ / "absent.quelna", directory_, fifo}) {
        SCOPED_TRACE(path.string());
        try {
            parseSystemFile(path);
            ADD_FAILURE() << "no error";
        } catch (const QuelnaError& error) {
            ADD_FAILURE() << "QuelnaError " << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "cannot open Quelna system declaration: " + path.string());
        }
    }
}

TEST_F(SystemFile, EmptyFileFailsAtTheSystemKeyword) {
    const std::filesystem::path path = directory_ / "empty.quelna";
    // Opening for output creates the file, and closing it at once leaves it with zero bytes.
    std::ofstream(path, std::ios::binary).close();
    try {
        parseSystemFile(path);
        ADD_FAILURE() << "no error";
    } catch (const QuelnaError& error) {
        EXPECT_STREQ(error.what(), "expected 'system'");
        EXPECT_EQ(error.line, 1);
        EXPECT_EQ(error.column, 1);
    }
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
