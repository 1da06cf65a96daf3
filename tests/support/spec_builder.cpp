/*
 * Builds a system description by appending records to one spec, each filled with defaults and
 * stamped with the next line number. Modifiers find their target by taking the last record of the
 * matching list, so a call order such as engine, then port, then embedding decides what gets
 * changed. References between records are stored as plain names and are not checked here, which
 * lets tests describe broken systems too.
 */
#include "support/spec_builder.hpp"

#include <stdexcept>
#include <utility>

namespace Trelvik::Core::Orchestration::Testing {
namespace {

// Raises std::logic_error naming the missing kind when a modifier comes before its declaration.
// The reference points into the vector, so declaring another record of that kind may invalidate
// it.
template <typename Record>
Record& last(std::vector<Record>& records, const char* what) {
    if (records.empty()) {
        throw std::logic_error(std::string("SpecBuilder: no ") + what + " declared yet");
    }
    return records.back();
}

PortSpec tensorPort(std::string id, PortDirection direction, std::vector<std::uint64_t> shape, DType dtype,
                    SourceLocation location) {
    PortSpec port;
    port.id = std::move(id);
    port.direction = direction;
    port.schema = "Tensor/1";
    port.shape = std::move(shape);
    port.dtype = dtype;
    port.location = std::move(location);
    return port;
}

}  // namespace

// The dimension is the last entry of the shape: [8, 384] gives 384, and an empty shape gives 0.
EmbeddingSpaceId embeddingSpaceFor(const PortSpec& port) {
    EmbeddingSpaceId space;
    space.model = "model-hash";
    space.tokenizer = "tokenizer-hash";
    space.pooling = "mean";
    space.normalization = "l2";
    space.metric = "cosine";
    space.dimension = port.shape.empty() ? 0 : port.shape.back();
    space.dtype = port.dtype;
    // Computed last, once the fields it may draw on are filled.
    space.id = space.canonicalKey();
    return space;
}

SpecBuilder::SpecBuilder(std::string name) {
    spec_.name = std::move(name);
}

SpecBuilder SpecBuilder::reportLoop(std::string name) {
    SpecBuilder b(std::move(name));
    b.engine("cortex", EngineKind::Jorv).output("state", {4}).input("advice", {4});
    b.engine("narrator", EngineKind::Transformer).input("state", {4}).output("proposal", {4});
    b.connect("cortex_to_narrator", {"cortex", "state"}, {"narrator", "state"});
    // The delay applies to this connection alone, the edge that closes the loop; the forward edge
    // keeps the default.
    b.connect("narrator_to_cortex", {"narrator", "proposal"}, {"cortex", "advice"}).delay(1);
    b.reportContract("summary", "narrator", {{"cortex", "state"}});
    b.proposalReturn("summary_return", "summary", {"cortex", "advice"});
    return b;
}

SourceLocation SpecBuilder::nextLocation() {
    return SourceLocation{kTestSpecFile, nextLine_++, 1};
}

SpecBuilder& SpecBuilder::engine(std::string id, EngineKind kind) {
    EngineSpec& engine = spec_.engines.emplace_back();
    // Must precede the move of id below, which would leave nothing reliable to derive the hash
    // from. "cortex" gives "cortex-config".
    engine.configHash = id + "-config";
    engine.id = std::move(id);
    engine.kind = kind;
    engine.location = nextLocation();
    return *this;
}

SpecBuilder& SpecBuilder::port(std::string id, PortDirection direction, std::vector<std::uint64_t> shape,
                               DType dtype) {
    // Looked up before a location is drawn, so a port without an engine raises without using up a
    // line number.
    EngineSpec& engine = lastEngine();
    engine.ports.push_back(tensorPort(std::move(id), direction, std::move(shape), dtype, nextLocation()));
    return *this;
}

SpecBuilder& SpecBuilder::input(std::string id, std::vector<std::uint64_t> shape, DType dtype) {
    return port(std::move(id), PortDirection::Input, std::move(shape), dtype);
}

SpecBuilder& SpecBuilder::output(std::string id, std::vector<std::uint64_t> shape, DType dtype) {
    return port(std::move(id), PortDirection::Output, std::move(shape), dtype);
}

// Derives the space from the port's shape and type as they are now; changing them later through
// lastPort() does not update it.
SpecBuilder& SpecBuilder::embedding() {
    PortSpec& port = lastPort();
    port.schema = "Embedding/1";
    port.embedding = embeddingSpaceFor(port);
    return *this;
}

SpecBuilder& SpecBuilder::adapter(std::string id, AdapterKind kind, std::vector<std::uint64_t> shape,
                                  DType dtype) {
    AdapterSpec& adapter = spec_.adapters.emplace_back();
    // The adapter and both its ports share this one location, so an adapter uses a single line
    // number.
    adapter.location = nextLocation();
    // The shape is copied for the input and moved only into the output, so this order matters.
    adapter.input = tensorPort("in", PortDirection::Input, shape, dtype, adapter.location);
    adapter.output = tensorPort("out", PortDirection::Output, std::move(shape), dtype, adapter.location);
    adapter.configHash = id + "-config";
    // Compares the numeric codes, so every kind from Linear upwards gets a weight hash, including
    // codes without a named enumerator.
    if (static_cast<std::uint8_t>(kind) >= static_cast<std::uint8_t>(AdapterKind::Linear)) {
        adapter.weightHash = id + "-weights";
    }
    adapter.id = std::move(id);
    adapter.kind = kind;
    return *this;
}

// Reaches the last adapter even when connections or engines were declared after it.
SpecBuilder& SpecBuilder::stateful(bool value) {
    lastAdapter().stateful = value;
    return *this;
}

SpecBuilder& SpecBuilder::latency(std::int64_t ns) {
    lastAdapter().latencyNs = ns;
    return *this;
}

SpecBuilder& SpecBuilder::connect(std::string id, EndpointSpec from, EndpointSpec to) {
    ConnectionSpec& connection = spec_.connections.emplace_back();
    connection.id = std::move(id);
    connection.from = std::move(from);
    connection.to = std::move(to);
    connection.queueCapacity = 1;
    connection.overflow = OverflowPolicy::Block;
    connection.location = nextLocation();
    return *this;
}

// Stores only the name; the adapter may be declared later or not at all.
SpecBuilder& SpecBuilder::through(std::string adapterId) {
    lastConnection().through = std::move(adapterId);
    return *this;
}

SpecBuilder& SpecBuilder::delay(std::int64_t ns) {
    lastConnection().delayNs = ns;
    return *this;
}

// Passing nullopt removes the default of 1, leaving a connection with no stated capacity.
// overflow() can clear its policy the same way.
SpecBuilder& SpecBuilder::capacity(std::optional<std::uint64_t> value) {
    lastConnection().queueCapacity = value;
    return *this;
}

SpecBuilder& SpecBuilder::overflow(std::optional<OverflowPolicy> policy) {
    lastConnection().overflow = policy;
    return *this;
}

SpecBuilder& SpecBuilder::realtimeLossy(bool value) {
    lastConnection().realtimeLossy = value;
    return *this;
}

SpecBuilder& SpecBuilder::reportContract(std::string id, std::string transformer,
                                         std::vector<EndpointSpec> inputs,
                                         std::vector<std::string> vocabulary,
                                         std::optional<std::string> uncertain) {
    ReportContractSpec& contract = spec_.reportContracts.emplace_back();
    contract.id = std::move(id);
    contract.transformerEngine = std::move(transformer);
    contract.inputs = std::move(inputs);
    // Chosen before vocabulary is moved away below. Without an explicit value, yes/no/unsure
    // yields "unsure" and an empty vocabulary yields an empty string; an explicit value is taken
    // even if the vocabulary lacks it.
    contract.uncertain = uncertain ? *uncertain : (vocabulary.empty() ? "" : vocabulary.back());
    contract.vocabulary = std::move(vocabulary);
    contract.maxTokens = 16;
    contract.minimumConfidence = 0.5;
    contract.minimumStability = 0.5;
    contract.location = nextLocation();
    return *this;
}

SpecBuilder& SpecBuilder::proposalReturn(std::string id, std::string contract, EndpointSpec target,
                                         std::vector<std::string> tasks) {
    ProposalReturnSpec& proposal = spec_.proposalReturns.emplace_back();
    proposal.id = std::move(id);
    proposal.reportContract = std::move(contract);
    proposal.target = std::move(target);
    proposal.tasks = std::move(tasks);
    // In nanoseconds, so this is 1 ms.
    proposal.ttlNs = 1'000'000;
    proposal.location = nextLocation();
    return *this;
}

EngineSpec& SpecBuilder::lastEngine() {
    return last(spec_.engines, "engine");
}
// Looks only in the last engine: right after a new engine() it raises, even if earlier engines
// have ports.
PortSpec& SpecBuilder::lastPort() {
    return last(lastEngine().ports, "port");
}
AdapterSpec& SpecBuilder::lastAdapter() {
    return last(spec_.adapters, "adapter");
}
ConnectionSpec& SpecBuilder::lastConnection() {
    return last(spec_.connections, "connection");
}
ReportContractSpec& SpecBuilder::lastReportContract() {
    return last(spec_.reportContracts, "report contract");
}
ProposalReturnSpec& SpecBuilder::lastProposalReturn() {
    return last(spec_.proposalReturns, "proposal return");
}

}  // namespace Trelvik::Core::Orchestration::Testing
