/*
 * Turns the text of a system declaration into a checked SystemSpec by recursive descent.
 * parseSystemFile() loads the text, parseSystemText() lexes it, and parseSystem() lets
 * parseBodyItem() choose a parse method by the leading keyword. These methods share the cursor
 * index_, which moves forward one token at a time and never back, so each decision rests on the
 * current token alone. Syntax and simple ranges are checked while reading, and
 * Orchestration::validate() judges the finished spec. The first problem found ends the parse with
 * an exception.
 */
#include "declaration/system_parser.hpp"

#include <array>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "declaration/lexer.hpp"
#include "declaration/quelna_error.hpp"
#include "orchestration/validator.hpp"
#include "platform/file_io.hpp"

namespace Trelvik::Core::Quelna {

using Orchestration::AdapterKind;
using Orchestration::AdapterSpec;
using Orchestration::ClockDomain;
using Orchestration::ConnectionSpec;
using Orchestration::DType;
using Orchestration::EmbeddingSpaceId;
using Orchestration::EndpointSpec;
using Orchestration::EngineKind;
using Orchestration::EngineSpec;
using Orchestration::FailurePolicy;
using Orchestration::LoraSpec;
using Orchestration::OverflowPolicy;
using Orchestration::PortDirection;
using Orchestration::PortSpec;
using Orchestration::ProposalReturnSpec;
using Orchestration::ReportContractSpec;
using Orchestration::SchedulingPolicy;
using Orchestration::SourceLocation;
using Orchestration::SystemSpec;

namespace {

// The written names of the enumerated values; compared byte for byte, case-sensitively.
template <typename Value, std::size_t N>
using NameTable = std::array<std::pair<std::string_view, Value>, N>;

// N must equal the number of rows. A missing row would still compile and leave a pair with an
// empty name, which the written name "" would then match; a surplus row does not compile.
constexpr NameTable<EngineKind, 5> kEngineKinds{{
    {"sync", EngineKind::Sync},
    {"jorv", EngineKind::Jorv},
    {"transformer", EngineKind::Transformer},
    {"zavk", EngineKind::Zavk},
    {"tool", EngineKind::Tool},
}};

// The low-rank kind (code 5) has no keyword.
constexpr NameTable<AdapterKind, 5> kAdapterKinds{{
    {"identity", AdapterKind::Identity},
    {"cast", AdapterKind::Cast},
    {"reshape", AdapterKind::Reshape},
    {"linear", AdapterKind::Linear},
    {"mlp", AdapterKind::Mlp},
}};

constexpr NameTable<DType, 8> kDTypes{{
    {"bool", DType::Bool},
    {"uint8", DType::UInt8},
    {"int32", DType::Int32},
    {"int64", DType::Int64},
    {"float16", DType::Float16},
    {"bfloat16", DType::BFloat16},
    {"float32", DType::Float32},
    {"float64", DType::Float64},
}};

// Some of these words are engine kinds too. They do not clash, because each place in the grammar
// looks in its own table.
constexpr NameTable<ClockDomain, 5> kClockDomains{{
    {"external", ClockDomain::External},
    {"sync", ClockDomain::Sync},
    {"jorv", ClockDomain::Jorv},
    {"token", ClockDomain::Token},
    {"zavk", ClockDomain::Zavk},
}};

constexpr NameTable<OverflowPolicy, 5> kOverflowPolicies{{
    {"block", OverflowPolicy::Block},
    {"latest", OverflowPolicy::Latest},
    {"drop_oldest", OverflowPolicy::DropOldest},
    {"drop_newest", OverflowPolicy::DropNewest},
    {"coalesce", OverflowPolicy::Coalesce},
}};

// The fallback policy (code 2) has no keyword.
constexpr NameTable<FailurePolicy, 2> kFailurePolicies{{
    {"stop_system", FailurePolicy::StopSystem},
    {"isolate_engine", FailurePolicy::IsolateEngine},
}};

// Nanoseconds per unit.
constexpr NameTable<std::int64_t, 4> kDurationUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
}};

// A linear search that returns a copy of the value. An unknown name gives nullopt rather than an
// error, so each caller can word its own message.
template <typename Value, std::size_t N>
std::optional<Value> lookupName(const NameTable<Value, N>& table, std::string_view name) {
    for (const auto& [written, value] : table) {
        if (written == name) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace

SystemSpec parseSystemFile(const std::filesystem::path& path) {
    // Used in the error messages and, on success, as the file name in the source locations of the
    // spec.
    const std::string pathText = path.string();
    std::string text;
    // Only regular files: a directory or FIFO counts as a file that cannot be opened.
    switch (Platform::readRegularFile(path, text)) {
        case Platform::FileReadStatus::Read:
            return parseSystemText(std::move(text), pathText);
        case Platform::FileReadStatus::CannotRead:
            throw std::runtime_error("cannot read Quelna system declaration: " + pathText);
        case Platform::FileReadStatus::CannotOpen:
            break;
    }
    // Reached through the break for a file that could not be opened.
    throw std::runtime_error("cannot open Quelna system declaration: " + pathText);
}

// The whole text is lexed before parsing starts, so a lexical error near the end is reported even
// when a syntax error stands before it.
SystemSpec parseSystemText(std::string text, std::string file) {
    return SystemParser(Lexer(std::move(text)).tokenize(), std::move(file)).parseSystem();
}

// The tokens must end with an End token, as Lexer::tokenize() delivers them: next() relies on it
// to stop.
SystemParser::SystemParser(std::vector<Token> tokens, std::string file)
    : tokens_(std::move(tokens)), file_(std::move(file)) {}

SystemSpec SystemParser::parseSystem() {
    SystemSpec spec;
    // The heading is optional. When present it needs a string and a semicolon, but the string's
    // content is neither kept nor compared.
    if (isKeyword("quelna")) {
        next();
        expectString("version string");
        expectSemicolon();
    }
    expectKeyword("system");
    // Saved before expectName() moves on, because the error for a system without engines is raised
    // after the closing brace and points back at the name.
    const std::int32_t nameLine = current().line;
    const std::int32_t nameColumn = current().column;
    spec.name = expectName("system name");
    expectKind(TokenKind::LBrace, "'{' after system name");
    // An unclosed body cannot loop forever: at End, parseBodyItem() finds no keyword and throws.
    while (current().kind != TokenKind::RBrace) {
        parseBodyItem(spec);
    }
    next();
    // Unlike the blocks inside the body, the system's closing brace may not be followed by a
    // semicolon.
    if (current().kind != TokenKind::End) {
        fail("unexpected token after system declaration");
    }
    if (spec.engines.empty()) {
        throw QuelnaError("system must declare at least one engine", nameLine, nameColumn);
    }
    // The parse methods store references to other items as plain names without looking them up, so
    // an item may name one declared further down. Checks across items need the complete spec and
    // therefore come last.
    const std::vector<Orchestration::ValidationIssue> issues = Orchestration::validate(spec);
    if (!issues.empty()) {
        // One error carries one problem, so the first issue is reported and the others are
        // dropped.
        const Orchestration::ValidationIssue& issue = issues.front();
        throw QuelnaError(issue.path + ": " + issue.message, issue.location.line, issue.location.column);
    }
    return spec;
}

// Items may come in any order, and lists keep source order. A repeated scheduling or failure item
// replaces the earlier value. Those two consume their keyword here, while the other parse methods
// expect to find theirs still current.
void SystemParser::parseBodyItem(SystemSpec& spec) {
    if (isKeyword("engine")) {
        spec.engines.push_back(parseEngine());
    } else if (isKeyword("adapter")) {
        spec.adapters.push_back(parseAdapter());
    } else if (isKeyword("connect")) {
        spec.connections.push_back(parseConnect());
    } else if (isKeyword("report_contract")) {
        spec.reportContracts.push_back(parseReportContract());
    } else if (isKeyword("proposal_return")) {
        spec.proposalReturns.push_back(parseProposalReturn());
    } else if (isKeyword("scheduling")) {
        next();
        if (expectName("scheduling policy") != "deterministic") {
            fail("only deterministic scheduling is supported");
        }
        spec.scheduling = SchedulingPolicy::Deterministic;
        expectSemicolon();
    } else if (isKeyword("failure")) {
        next();
        const std::string name = expectName("failure policy");
        const std::optional<FailurePolicy> policy = lookupName(kFailurePolicies, name);
        if (!policy) {
            fail("unknown failure policy '" + name + "'");
        }
        spec.failurePolicy = *policy;
        expectSemicolon();
    } else {
        fail("expected engine, adapter, connect, report_contract, proposal_return, scheduling or failure");
    }
}

EngineSpec SystemParser::parseEngine() {
    expectKeyword("engine");
    EngineSpec engine;
    // Taken after the keyword and before the id is consumed, so the location is that of the id.
    // The other items with a location do the same.
    engine.location = here();
    engine.id = expectName("engine id");
    expectKeyword("using");
    const std::string kindName = expectName("engine kind");
    const std::optional<EngineKind> kind = lookupName(kEngineKinds, kindName);
    if (!kind) {
        fail("unknown engine kind '" + kindName + "'");
    }
    // The kind has to be known before the body is read, because parseLora() depends on it.
    engine.kind = *kind;
    expectKeyword("config");
    engine.configHash = expectString("engine config hash");
    expectKind(TokenKind::LBrace, "'{' after engine config");
    // Ports and loras may be mixed in any order and may be missing altogether. Inputs and outputs
    // go into one list and are told apart by their direction.
    while (current().kind != TokenKind::RBrace) {
        if (isKeyword("input")) {
            engine.ports.push_back(parsePort(PortDirection::Input));
        } else if (isKeyword("output")) {
            engine.ports.push_back(parsePort(PortDirection::Output));
        } else if (isKeyword("lora")) {
            engine.loras.push_back(parseLora(engine.kind));
        } else {
            fail("expected input, output or lora");
        }
    }
    next();
    // The semicolon after a closing brace is optional.
    accept(TokenKind::Semicolon);
    return engine;
}

LoraSpec SystemParser::parseLora(EngineKind engineKind) {
    // Tested before the keyword is consumed, so the error points at the word lora itself.
    if (engineKind != EngineKind::Transformer) {
        fail("lora is valid only for transformer engines");
    }
    expectKeyword("lora");
    LoraSpec lora;
    lora.id = expectName("LoRA id");
    expectKeyword("rank");
    // Only the low 32 bits are kept, so a multiple of 2^32 reads as rank 0 and is refused below.
    lora.rank = static_cast<std::uint32_t>(expectInteger("LoRA rank"));
    expectKeyword("alpha");
    // Alpha is stored as a double but must be written as an integer: 16 becomes 16.0, and 16.5 is
    // refused.
    lora.alpha = static_cast<double>(expectInteger("LoRA alpha"));
    expectKeyword("targets");
    expectKind(TokenKind::LBracket, "'[' before LoRA targets");
    // At least one target is required, and a comma must be followed by another: "[a, b,]" fails at
    // the closing bracket. The other bracketed lists follow the same pattern.
    do {
        lora.targets.push_back(expectName("LoRA target"));
    } while (accept(TokenKind::Comma));
    expectKind(TokenKind::RBracket, "']' after LoRA targets");
    expectKeyword("artifact");
    lora.artifactHash = expectString("LoRA artifact hash");
    expectSemicolon();
    if (lora.rank == 0 || lora.targets.empty()) {
        fail("LoRA requires positive rank and targets");
    }
    return lora;
}

// Serves engines and adapters alike. The clauses have a fixed order, and shape and dtype must
// precede embedding, which takes values from both.
PortSpec SystemParser::parsePort(PortDirection direction) {
    expectKeyword(direction == PortDirection::Input ? "input" : "output");
    PortSpec port;
    port.direction = direction;
    port.location = here();
    port.id = expectName("port id");
    expectKeyword("schema");
    port.schema = expectString("schema id");
    expectKeyword("shape");
    expectKind(TokenKind::LBracket, "'[' before shape");
    do {
        const std::int64_t dimension = expectInteger("shape dimension");
        // A number token has no sign, so zero is the one value to refuse. The conversion to
        // unsigned below then loses nothing.
        if (dimension == 0) {
            fail("shape dimensions must be positive");
        }
        port.shape.push_back(static_cast<std::uint64_t>(dimension));
    } while (accept(TokenKind::Comma));
    expectKind(TokenKind::RBracket, "']' after shape");
    expectKeyword("dtype");
    port.dtype = parseDType();
    expectKeyword("clock");
    port.clock = parseClockDomain();
    if (isKeyword("embedding")) {
        parseEmbedding(port);
    }
    expectSemicolon();
    return port;
}

// All seven strings are required, in this order. The port's shape must not be empty, since back()
// is undefined on an empty vector; parsePort() has read at least one dimension by then. A shape of
// [4, 768] gives dimension 768.
void SystemParser::parseEmbedding(PortSpec& port) {
    expectKeyword("embedding");
    EmbeddingSpaceId embedding;
    expectKeyword("model");
    embedding.model = expectString("embedding producer model hash");
    expectKeyword("tokenizer");
    embedding.tokenizer = expectString("embedding tokenizer hash");
    expectKeyword("pooling");
    embedding.pooling = expectString("embedding pooling");
    expectKeyword("normalization");
    embedding.normalization = expectString("embedding normalization");
    expectKeyword("metric");
    embedding.metric = expectString("embedding metric");
    expectKeyword("projection");
    embedding.projection = expectString("embedding projection hash");
    expectKeyword("lora");
    embedding.lora = expectString("embedding LoRA hash");
    // The shape and dtype come before the clause, so the space takes them from the port; a
    // declaration cannot state the id, it is always computed.
    embedding.dimension = port.shape.back();
    embedding.dtype = port.dtype;
    // Set last, so that canonicalKey() is called on a space whose other fields are filled in.
    embedding.id = embedding.canonicalKey();
    port.embedding = std::move(embedding);
}

AdapterSpec SystemParser::parseAdapter() {
    expectKeyword("adapter");
    AdapterSpec adapter;
    adapter.location = here();
    adapter.id = expectName("adapter id");
    expectKeyword("using");
    const std::string kindName = expectName("adapter kind");
    const std::optional<AdapterKind> kind = lookupName(kAdapterKinds, kindName);
    if (!kind) {
        fail("unknown adapter kind '" + kindName + "'");
    }
    adapter.kind = *kind;
    expectKeyword("config");
    adapter.configHash = expectString("adapter config hash");
    expectKind(TokenKind::LBrace, "'{' after adapter config");
    // The ports are plain members, so a port that was never written would look like a default one;
    // the flags tell the two apart. A repeated input or output replaces the earlier one.
    bool hasInput = false;
    bool hasOutput = false;
    while (current().kind != TokenKind::RBrace) {
        if (isKeyword("input")) {
            adapter.input = parsePort(PortDirection::Input);
            hasInput = true;
        } else if (isKeyword("output")) {
            adapter.output = parsePort(PortDirection::Output);
            hasOutput = true;
        } else if (isKeyword("weight_hash")) {
            // The weight hash is optional at this level: no flag records it, and the final check
            // does not ask for it.
            next();
            adapter.weightHash = expectString("weight hash");
            expectSemicolon();
        } else {
            fail("expected adapter input, output or weight_hash");
        }
    }
    next();
    accept(TokenKind::Semicolon);
    // Can be decided only after the closing brace, because the parts may come in any order.
    if (!hasInput || !hasOutput) {
        fail("adapter requires input and output ports");
    }
    return adapter;
}

ConnectionSpec SystemParser::parseConnect() {
    expectKeyword("connect");
    ConnectionSpec connection;
    connection.location = here();
    connection.id = expectName("connection id");
    connection.from = parseEndpoint();
    expectKind(TokenKind::Arrow, "'->'");
    connection.to = parseEndpoint();
    if (isKeyword("through")) {
        next();
        connection.through = expectName("adapter id");
    }
    expectKeyword("delay");
    connection.delayNs = parseDuration();
    expectKeyword("queue");
    const std::int64_t capacity = expectInteger("queue capacity");
    // As with shape dimensions, no negative value can arrive here, so testing for zero is enough.
    if (capacity == 0) {
        fail("queue capacity must be positive");
    }
    connection.queueCapacity = static_cast<std::uint64_t>(capacity);
    expectKeyword("overflow");
    const std::string policyName = expectName("overflow policy");
    const std::optional<OverflowPolicy> policy = lookupName(kOverflowPolicies, policyName);
    if (!policy) {
        fail("unknown overflow policy '" + policyName + "'");
    }
    connection.overflow = *policy;
    if (isKeyword("realtime_lossy")) {
        next();
        connection.realtimeLossy = true;
    }
    expectSemicolon();
    return connection;
}

// The lexer delivers the point as a token of its own, so blanks around it are allowed. Either part
// may be quoted, which lets a name contain a point without being split.
EndpointSpec SystemParser::parseEndpoint() {
    EndpointSpec endpoint;
    endpoint.engine = expectName("endpoint engine");
    expectKind(TokenKind::Dot, "'.' in endpoint");
    endpoint.port = expectName("endpoint port");
    return endpoint;
}

// Connection delays and proposal ttls share this form and its messages, which name the delay.
std::int64_t SystemParser::parseDuration() {
    // The count must be whole: 1.5 s is refused and has to be written as 1500 ms. A blank before
    // the unit is optional, and a count of zero passes.
    const std::int64_t count = expectInteger("delay");
    // The unit must be a bare word; a quoted one, which expectName() would take, is refused.
    if (current().kind != TokenKind::Identifier) {
        fail("delay requires ns, us, ms or s unit");
    }
    const std::string unit = current().text;
    next();
    const std::optional<std::int64_t> factor = lookupName(kDurationUnits, unit);
    if (!factor) {
        fail("unknown duration unit '" + unit + "'");
    }
    // Dividing the limit avoids the multiplication that would overflow, which is undefined for
    // signed integers. For seconds the limit is 9223372036, so 9223372037 s is refused. The test
    // suffices because count is not negative and no factor is zero.
    if (count > std::numeric_limits<std::int64_t>::max() / *factor) {
        fail("delay overflows int64 nanoseconds");
    }
    return count * *factor;
}

// The name is read with expectName(), so a quoted "float32" works as well as the bare word. The
// same holds for the other enumerated names except duration units.
DType SystemParser::parseDType() {
    const std::string name = expectName("dtype");
    const std::optional<DType> dtype = lookupName(kDTypes, name);
    if (!dtype) {
        fail("unknown dtype '" + name + "'");
    }
    return *dtype;
}

ClockDomain SystemParser::parseClockDomain() {
    const std::string name = expectName("clock domain");
    const std::optional<ClockDomain> clock = lookupName(kClockDomains, name);
    if (!clock) {
        fail("unknown clock domain '" + name + "'");
    }
    return *clock;
}

ReportContractSpec SystemParser::parseReportContract() {
    expectKeyword("report_contract");
    ReportContractSpec contract;
    contract.location = here();
    contract.id = expectName("report contract id");
    expectKeyword("using");
    contract.transformerEngine = expectName("transformer engine id");
    expectKind(TokenKind::LBrace, "'{' after report contract");
    // Flags are needed because a written value, such as a confidence of 0, may be the same as the
    // field's default.
    bool hasInputs = false;
    bool hasVocabulary = false;
    bool hasUncertain = false;
    bool hasMaxTokens = false;
    bool hasConfidence = false;
    bool hasStability = false;
    // Properties may come in any order. A repeated single value replaces the earlier one, whereas
    // a repeated list adds to it: "inputs [a.x]; inputs [b.y];" gives two inputs.
    while (current().kind != TokenKind::RBrace) {
        if (isKeyword("inputs")) {
            next();
            expectKind(TokenKind::LBracket, "'[' before report inputs");
            do {
                contract.inputs.push_back(parseEndpoint());
            } while (accept(TokenKind::Comma));
            expectKind(TokenKind::RBracket, "']' after report inputs");
            hasInputs = true;
        } else if (isKeyword("vocabulary")) {
            next();
            expectKind(TokenKind::LBracket, "'[' before report vocabulary");
            do {
                contract.vocabulary.push_back(expectString("report vocabulary item"));
            } while (accept(TokenKind::Comma));
            expectKind(TokenKind::RBracket, "']' after report vocabulary");
            hasVocabulary = true;
        } else if (isKeyword("uncertain")) {
            next();
            contract.uncertain = expectString("uncertain vocabulary item");
            hasUncertain = true;
        } else if (isKeyword("max_tokens")) {
            next();
            const std::int64_t maxTokens = expectInteger("max_tokens");
            // Checked on the 64-bit value before it is narrowed; otherwise 4294967297 would wrap
            // to 1 and pass.
            if (maxTokens < 1 || maxTokens > 1024) {
                fail("max_tokens must be within 1..1024");
            }
            contract.maxTokens = static_cast<std::uint32_t>(maxTokens);
            hasMaxTokens = true;
        } else if (isKeyword("minimum_confidence")) {
            next();
            // Accepts 1 as well as 0.95. A sign is refused, because the lexer makes it a separate
            // token.
            contract.minimumConfidence = expectNumber("minimum_confidence");
            hasConfidence = true;
        } else if (isKeyword("minimum_stability")) {
            next();
            contract.minimumStability = expectNumber("minimum_stability");
            hasStability = true;
        } else {
            fail("unknown report_contract property");
        }
        // Closes whichever property was read, so each branch must leave the cursor just behind its
        // value.
        expectSemicolon();
    }
    next();
    accept(TokenKind::Semicolon);
    if (!(hasInputs && hasVocabulary && hasUncertain && hasMaxTokens && hasConfidence && hasStability)) {
        fail(
            "report_contract requires inputs, vocabulary, uncertain, max_tokens, minimum_confidence and "
            "minimum_stability");
    }
    return contract;
}

// The head names a report contract by id and a target endpoint; neither is looked up here. In the
// body, tasks and ttl may come in either order, and a second tasks list adds to the first.
ProposalReturnSpec SystemParser::parseProposalReturn() {
    expectKeyword("proposal_return");
    ProposalReturnSpec proposal;
    proposal.location = here();
    proposal.id = expectName("proposal return id");
    expectKeyword("from");
    proposal.reportContract = expectName("report contract id");
    expectKeyword("to");
    proposal.target = parseEndpoint();
    expectKind(TokenKind::LBrace, "'{' after proposal return");
    bool hasTasks = false;
    bool hasTtl = false;
    while (current().kind != TokenKind::RBrace) {
        if (isKeyword("tasks")) {
            next();
            expectKind(TokenKind::LBracket, "'[' before proposal tasks");
            do {
                proposal.tasks.push_back(expectString("proposal task"));
            } while (accept(TokenKind::Comma));
            expectKind(TokenKind::RBracket, "']' after proposal tasks");
            hasTasks = true;
        } else if (isKeyword("ttl")) {
            next();
            // Stored in nanoseconds whatever the unit: 2 s becomes 2000000000.
            proposal.ttlNs = parseDuration();
            hasTtl = true;
        } else {
            fail("unknown proposal_return property");
        }
        expectSemicolon();
    }
    next();
    accept(TokenKind::Semicolon);
    if (!hasTasks || !hasTtl) {
        fail("proposal_return requires tasks and ttl");
    }
    return proposal;
}

const Token& SystemParser::current() const {
    if (index_ >= tokens_.size()) {
        // Guards against a token list that is empty or lacks its End token. fail() cannot report
        // this, because it calls current() for the position.
        throw std::runtime_error("internal system parser cursor past end of token stream");
    }
    return tokens_[index_];
}

void SystemParser::next() {
    // The cursor stays on End however often this is called, so current() remains valid after the
    // text is used up.
    if (current().kind != TokenKind::End) {
        ++index_;
    }
}

// Leaves the cursor alone when the kind differs, so it serves both for optional tokens and as the
// condition of the comma loops.
bool SystemParser::accept(TokenKind kind) {
    if (current().kind != kind) {
        return false;
    }
    next();
    return true;
}

// The kind is compared too, so a quoted "engine" is never a keyword. Keywords are not reserved
// either: where a name is expected, the bare word engine is accepted as one.
bool SystemParser::isKeyword(std::string_view word) const {
    return current().kind == TokenKind::Identifier && current().text == word;
}

void SystemParser::expectKind(TokenKind kind, std::string_view description) {
    if (!accept(kind)) {
        fail("expected " + std::string(description));
    }
}

void SystemParser::expectKeyword(std::string_view word) {
    if (!isKeyword(word)) {
        fail("expected '" + std::string(word) + "'");
    }
    next();
}

// Takes a bare word or a quoted string. Quoting permits names that the lexer would otherwise
// split, such as "left-eye"; an empty string passes as well.
std::string SystemParser::expectName(std::string_view description) {
    const Token& token = current();
    if (token.kind != TokenKind::Identifier && token.kind != TokenKind::String) {
        fail("expected " + std::string(description));
    }
    std::string text = token.text;
    next();
    return text;
}

// Stricter than expectName(): a bare word is refused. Hashes and free text are read this way.
std::string SystemParser::expectString(std::string_view description) {
    const Token& token = current();
    if (token.kind != TokenKind::String) {
        fail("expected " + std::string(description));
    }
    std::string text = token.text;
    next();
    return text;
}

std::int64_t SystemParser::expectInteger(std::string_view description) {
    const Token& token = current();
    // The isInteger test is essential: 2.7 also carries the integer 2 and would otherwise be cut
    // silently. The result lies in 0..INT64_MAX, which is why callers test just for zero or an
    // upper limit.
    if (token.kind != TokenKind::Number || !token.isInteger) {
        fail("expected integer " + std::string(description));
    }
    const std::int64_t value = token.integer;
    next();
    return value;
}

double SystemParser::expectNumber(std::string_view description) {
    const Token& token = current();
    if (token.kind != TokenKind::Number) {
        fail("expected number " + std::string(description));
    }
    // Valid for both forms, since the lexer fills number for integers too.
    const double value = token.number;
    next();
    return value;
}

void SystemParser::expectSemicolon() {
    expectKind(TokenKind::Semicolon, "';'");
}

// Describes the current token, so call it before that token is consumed.
SourceLocation SystemParser::here() const {
    return SourceLocation{file_, current().line, current().column};
}

// Must not return: callers go on to dereference an optional that is empty in the failing case. The
// position is that of the token current at the call, so a check made after a token was consumed
// reports the one that follows.
void SystemParser::fail(const std::string& message) const {
    throw QuelnaError(message, current().line, current().column);
}

}  // namespace Trelvik::Core::Quelna
