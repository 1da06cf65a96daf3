/*
 * Walks a SystemSpec once and collects the broken rules it meets as a list of findings, where an
 * empty list means a sound spec. A SpecValidator made for the one call first indexes engines and
 * adapters by id. It then resolves the connections against those tables and turns them into a
 * graph, which a depth-first search scans for loops that have no delay or state in them. Report
 * contracts and proposal returns come last and look up engines, ports and connections again. A
 * failed check adds a finding and the walk goes on, so later checks have to cope with missing
 * engines, ports and adapters.
 */
#include "orchestration/validator.hpp"

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "orchestration/canonical_ir.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

constexpr std::uint8_t kMaxAdapterVariant = 6;
// The finding in checkReportContracts spells this limit out as text, so the two must change
// together.
constexpr std::uint32_t kMaxReportTokens = 1024;

// One connection as the cycle search sees it, keyed by its source engine.
struct Edge {
    std::string destination;
    std::string connection;
    // True when the connection separates cause from effect in model time; the cycle search does
    // not follow such an edge.
    bool boundary = false;
    SourceLocation location;
};

// Gives "engine.port", used both in messages and as the key that checkReportInputs compares
// connection sources by.
std::string endpointName(const EndpointSpec& endpoint) {
    return endpoint.engine + "." + endpoint.port;
}

std::string connectionPath(const ConnectionSpec& connection) {
    return "connection." + connection.id + " (" + endpointName(connection.from) + " -> " +
           endpointName(connection.to) + ")";
}

// Exact equality of what flows through the ports. Id, direction and location are left out, as an
// output is compared with an input that has its own name. Two ports without an embedding count as
// equal in that respect.
bool samePortType(const PortSpec& a, const PortSpec& b) {
    return a.schema == b.schema && a.shape == b.shape && a.dtype == b.dtype && a.clock == b.clock &&
           a.embedding == b.embedding;
}

// A port without an embedding gives false, so one test covers both the missing and the
// contradictory case.
bool hasConsistentEmbedding(const PortSpec& port) {
    return port.embedding && port.embedding->isConsistentWith(port);
}

// Both ends are allowed: 0.0 and 1.0 pass, while NaN and the infinities fail.
bool isFiniteFraction(double value) {
    return std::isfinite(value) && value >= 0.0 && value <= 1.0;
}

// Works on the numeric codes 3 to 5, so it depends on the order of the enumerators in AdapterKind.
// Inserting or moving one changes which adapters must carry a weight hash.
bool isParameterizedAdapter(AdapterKind kind) {
    const auto code = static_cast<std::uint8_t>(kind);
    return code >= 3 && code <= 5;
}

// Covers the codes 0 to 2 and depends on the enumerator order in the same way.
bool isShapePreservingAdapter(AdapterKind kind) {
    return static_cast<std::uint8_t>(kind) <= 2;
}

// One call of validate: the tables it builds on the way and the findings, in check order.
class SpecValidator {
public:
    // Keeps a reference, and the tables later point into the spec, so the spec must outlive the
    // validator and stay unchanged while it runs.
    explicit SpecValidator(const SystemSpec& spec) : spec_(spec) {}

    // The order matters: checkEngines fills engines_ for the checks after it, checkAdapters fills
    // adapters_ for checkConnections, and that fills edges_ for the cycle search. It also fixes
    // which finding requireValidSpec raises. Callable only on an rvalue, because it moves the
    // findings out and leaves the tables filled, so a second run would see every engine as a
    // duplicate.
    std::vector<ValidationIssue> run() && {
        checkSystemIdentity();
        checkEngines();
        checkFailurePolicy();
        checkAdapters();
        checkConnections();
        findAlgebraicCycles();
        checkReportContracts();
        checkProposalReturns();
        return std::move(issues_);
    }

private:
    void add(std::string path, std::string message, const SourceLocation& location) {
        addValidationIssue(issues_, std::move(path), std::move(message), location);
    }

    // Finds only engines with a valid id, and the first one where an id is repeated, since
    // checkEngines enters no others. Null means there is no such engine.
    const EngineSpec* findEngine(const std::string& id) const {
        const auto it = engines_.find(id);
        return it == engines_.end() ? nullptr : it->second;
    }

    // Null covers both an unknown engine and an unknown port on a known one. Where an engine
    // repeats a port id, the first port in declaration order is returned.
    const PortSpec* findPort(const EndpointSpec& endpoint) const {
        const EngineSpec* engine = findEngine(endpoint.engine);
        if (engine == nullptr) {
            return nullptr;
        }
        for (const PortSpec& port : engine->ports) {
            if (port.id == endpoint.port) {
                return &port;
            }
        }
        return nullptr;
    }

    // An unknown engine is of no kind and gives false, so callers need no separate existence test.
    bool isEngineOfKind(const std::string& id, EngineKind kind) const {
        const EngineSpec* engine = findEngine(id);
        return engine != nullptr && engine->kind == kind;
    }

    void checkCapabilities(const std::vector<std::string>& capabilities, const std::string& path,
                           const SourceLocation& location) {
        // Views are enough here because they refer to strings held by the spec.
        std::set<std::string_view> seen;
        for (const std::string& capability : capabilities) {
            // The validity test comes first, so an invalid name never enters the set and gives one
            // finding each time it occurs. A valid name listed three times gives two findings.
            if (!isValidIdentifier(capability) || !seen.insert(capability).second) {
                add(path, "invalid or duplicate required capability", location);
            }
        }
    }

    void checkSystemIdentity() {
        if (!isValidIdentifier(spec_.name)) {
            add("system.id", "invalid or empty system identity", {});
        }
    }

    void checkEngines() {
        for (const EngineSpec& engine : spec_.engines) {
            const std::string path = "engine." + engine.id;
            // An engine with an invalid id is not entered, so later references to it are reported
            // as missing too. A duplicate leaves the first entry in place, yet its own version,
            // capabilities and ports are still checked below.
            if (!isValidIdentifier(engine.id) || !engines_.emplace(engine.id, &engine).second) {
                add(path, "invalid or duplicate engine identity", engine.location);
            }
            if (engine.semanticApiVersion == 0) {
                add(path, "semantic API version must be explicit and positive", engine.location);
            }
            checkCapabilities(engine.requiredCapabilities, path, engine.location);
            // Made anew for each engine: port ids need to be unique only within their engine.
            std::set<std::string_view> portIds;
            for (const PortSpec& port : engine.ports) {
                checkEnginePort(port, path + ".port." + port.id, portIds);
            }
        }
    }

    void checkEnginePort(const PortSpec& port, const std::string& path, std::set<std::string_view>& portIds) {
        if (!isValidIdentifier(port.id) || !portIds.insert(port.id).second) {
            add(path, "invalid or duplicate port identity", port.location);
        }
        if (!isSupportedSchemaId(port.schema)) {
            add(path, "unknown schema family/version (v4 alpha supports version 1)", port.location);
        }
        // Only whether a byte size can be computed counts here; the size itself is not used.
        if (!tensorByteSize(port.shape, port.dtype)) {
            add(path, "empty, zero, unknown-dtype or overflowing tensor shape", port.location);
        }
        // The schema and the embedding must agree in both directions: an embedding schema needs a
        // consistent identity, and another schema must have none.
        const bool embeddingSchema = isEmbeddingSchema(port.schema);
        if (embeddingSchema && !hasConsistentEmbedding(port)) {
            add(path, "Embedding schema requires a complete, self-consistent EmbeddingSpaceId",
                port.location);
        }
        if (!embeddingSchema && port.embedding) {
            add(path, "non-Embedding schema must not carry EmbeddingSpaceId", port.location);
        }
    }

    // Policy and engine go together: Fallback needs a known engine, and under another policy
    // naming one is a finding. These findings carry an empty location.
    void checkFailurePolicy() {
        const std::string path = "system.failure";
        if (spec_.failurePolicy == FailurePolicy::Fallback) {
            if (!spec_.fallbackEngine) {
                add(path, "declared fallback policy requires an engine", {});
            } else if (findEngine(*spec_.fallbackEngine) == nullptr) {
                add(path, "declared fallback engine does not exist", {});
            }
        } else if (spec_.fallbackEngine) {
            add(path, "fallback engine is only valid with declared fallback policy", {});
        }
    }

    void checkAdapters() {
        for (const AdapterSpec& adapter : spec_.adapters) {
            checkAdapter(adapter, "adapter." + adapter.id);
        }
    }

    void checkAdapter(const AdapterSpec& adapter, const std::string& path) {
        const SourceLocation& at = adapter.location;
        // As with engines, an adapter with an invalid id stays out of the table, so a connection
        // that names it gets a finding as well.
        if (!isValidIdentifier(adapter.id) || !adapters_.emplace(adapter.id, &adapter).second) {
            add(path, "invalid or duplicate adapter identity", at);
        }
        if (adapter.input.direction != PortDirection::Input ||
            adapter.output.direction != PortDirection::Output) {
            add(path, "adapter endpoints must be input then output", at);
        }
        if (!isSupportedSchemaId(adapter.input.schema) || !isSupportedSchemaId(adapter.output.schema)) {
            add(path, "adapter uses unknown schema version", at);
        }
        if (!tensorByteSize(adapter.input.shape, adapter.input.dtype) ||
            !tensorByteSize(adapter.output.shape, adapter.output.dtype)) {
            add(path, "adapter has invalid tensor shape/dtype", at);
        }
        // Both ends are held to the embedding rule separately, and the finding points at the
        // port's own location rather than the adapter's.
        for (const PortSpec* port : {&adapter.input, &adapter.output}) {
            const bool embeddingSchema = isEmbeddingSchema(port->schema);
            if (embeddingSchema && !hasConsistentEmbedding(*port)) {
                add(path, "Embedding port requires a complete, self-consistent EmbeddingSpaceId",
                    port->location);
            }
            if (!embeddingSchema && port->embedding) {
                add(path, "non-Embedding port must not carry EmbeddingSpaceId", port->location);
            }
        }
        if (adapter.semanticApiVersion == 0) {
            add(path, "semantic API version must be explicit and positive", at);
        }
        checkCapabilities(adapter.requiredCapabilities, path, at);
        if (adapter.configHash.empty()) {
            add(path, "adapter config hash is required", at);
        }
        // Zero is allowed, but it does not make the connection a boundary for the cycle search.
        if (adapter.latencyNs < 0) {
            add(path, "adapter latency cannot be negative", at);
        }
        if (adapter.variant > kMaxAdapterVariant) {
            add(path, "unknown adapter variant", at);
        }
        if (adapter.lowRankOverlay) {
            add(path, "LoRA/low-rank overlay cannot be registered as schema adapter", at);
        }
        if (isParameterizedAdapter(adapter.kind) && adapter.weightHash.empty()) {
            add(path, "parameterized adapter requires weight hash", at);
        }
        // Shape, dtype and clock are not compared here, so a cast may change the dtype and a
        // reshape the shape. Changing the meaning of the data, its schema or embedding space, is
        // refused.
        if (isShapePreservingAdapter(adapter.kind) && (adapter.output.schema != adapter.input.schema ||
                                                       adapter.output.embedding != adapter.input.embedding)) {
            add(path, "identity/cast/reshape must preserve schema and embedding space", at);
        }
    }

    void checkConnections() {
        for (const ConnectionSpec& connection : spec_.connections) {
            checkConnection(connection, connectionPath(connection));
        }
    }

    void checkConnection(const ConnectionSpec& connection, const std::string& path) {
        const SourceLocation& at = connection.location;
        // A connection with a bad or repeated id still goes through the remaining checks and still
        // adds its edge to the graph.
        if (!isValidIdentifier(connection.id) || !connectionIds_.insert(connection.id).second) {
            add(path, "invalid or duplicate connection identity", at);
        }

        // Either may be null from here on. The direction and type checks are skipped for a missing
        // port, which then gives one finding here instead of several.
        const PortSpec* source = findPort(connection.from);
        const PortSpec* destination = findPort(connection.to);
        if (source == nullptr) {
            add(path, "source engine/port does not exist", at);
        }
        if (destination == nullptr) {
            add(path, "destination engine/port does not exist", at);
        }
        if (source != nullptr && source->direction != PortDirection::Output) {
            add(path, "source port is not an output", at);
        }
        if (destination != nullptr && destination->direction != PortDirection::Input) {
            add(path, "destination port is not an input", at);
        }

        // Stays null both when no adapter is named and when the named one is unknown. In the
        // second case the ports are compared directly below, which may add a mismatch finding to
        // the one about the name.
        const AdapterSpec* adapter = nullptr;
        if (connection.through) {
            const auto it = adapters_.find(*connection.through);
            if (it == adapters_.end()) {
                add(path, "named adapter does not exist", at);
            } else {
                adapter = it->second;
            }
        }

        // With an adapter two pairs must match: source with adapter input, and adapter output with
        // destination. A source of type A and a destination of type B pass through an adapter from
        // A to B, but fail without it.
        if (source != nullptr && destination != nullptr) {
            const PortSpec& comparison = adapter != nullptr ? adapter->input : *destination;
            if (!samePortType(*source, comparison)) {
                add(path, "source schema/shape/dtype/clock mismatch without a compatible adapter input", at);
            }
            if (adapter != nullptr && !samePortType(adapter->output, *destination)) {
                add(path, "adapter output is incompatible with destination", at);
            }
        }

        if (connection.delayNs < 0) {
            add(path, "negative connection delay", at);
        }
        // A capacity left out and a capacity of 0 give the same finding; no default is assumed.
        if (!connection.queueCapacity || *connection.queueCapacity == 0) {
            add(path, "queue capacity must be explicit, finite and positive", at);
        }
        // Presence is tested first, because the branch below dereferences the optional.
        if (!connection.overflow) {
            add(path, "overflow policy must be explicit", at);
        } else if ((*connection.overflow == OverflowPolicy::DropOldest ||
                    *connection.overflow == OverflowPolicy::DropNewest) &&
                   !connection.realtimeLossy) {
            add(path, "drop policy requires destination port realtime_lossy", at);
        }

        // A delay, a stateful adapter or an adapter's latency separates cause from effect in model time.
        const bool boundary =
            connection.delayNs > 0 || (adapter != nullptr && (adapter->stateful || adapter->latencyNs > 0));
        // Added even when the checks above failed, so the cycle search also sees connections whose
        // ports or engines are wrong.
        edges_[connection.from.engine].push_back(Edge{connection.to.engine, connection.id, boundary, at});
    }

    // Starting from each unvisited engine reaches parts of the graph that are not linked to each
    // other. Engines are taken in id order, which makes the order of the findings repeatable.
    void findAlgebraicCycles() {
        for (const auto& [id, engine] : engines_) {
            // Looking up a new id inserts 0, which is why kUnvisited must be 0.
            if (colour_[id] == kUnvisited) {
                visit(id);
            }
        }
    }

    // Recursive depth-first search, as deep as the longest chain it follows. For a -> b -> a it
    // enters a, then b, and there finds a still on the path, so the edge from b to a is reported.
    // The argument may refer to a string inside edges_, so edges_ must not change during the
    // search.
    void visit(const std::string& engine) {
        colour_[engine] = kOnPath;
        path_.push_back(engine);
        const auto it = edges_.find(engine);
        if (it != edges_.end()) {
            for (const Edge& edge : it->second) {
                // Leaving boundary edges out means that one delayed or stateful connection is
                // enough to make a loop acceptable.
                if (edge.boundary) {
                    continue;
                }
                // Read afresh for each edge, since an earlier edge's recursion may have finished
                // this destination. A finished engine is not entered again, which keeps the search
                // linear; it reports one loop per closing edge, not every possible loop.
                const int colour = colour_[edge.destination];
                if (colour == kUnvisited) {
                    visit(edge.destination);
                } else if (colour == kOnPath) {
                    reportCycle(edge);
                }
            }
        }
        // path_ must hold exactly the engines coloured kOnPath, because reportCycle relies on
        // finding the destination there.
        path_.pop_back();
        colour_[engine] = kFinished;
    }

    // Must be called only while edge.destination is on path_, as the scan for it has no end test.
    // With the path a, b, c and an edge from c to b, a is skipped and the text is "b -> c -> b".
    // An engine feeding itself gives "a -> a".
    void reportCycle(const Edge& edge) {
        auto first = path_.begin();
        while (*first != edge.destination) {
            ++first;
        }
        std::string cycle;
        for (auto it = first; it != path_.end(); ++it) {
            cycle += *it;
            cycle += " -> ";
        }
        cycle += edge.destination;
        add("connection." + edge.connection, "algebraic cycle without delay/state boundary: " + cycle,
            edge.location);
    }

    void checkReportContracts() {
        std::set<std::string_view> contractIds;
        for (const ReportContractSpec& contract : spec_.reportContracts) {
            const std::string path = "report_contract." + contract.id;
            if (!isValidIdentifier(contract.id) || !contractIds.insert(contract.id).second) {
                add(path, "invalid or duplicate report contract identity", contract.location);
            }
            // An undeclared engine and one of another kind get the same finding.
            if (!isEngineOfKind(contract.transformerEngine, EngineKind::Transformer)) {
                add(path, "using must reference a declared transformer engine", contract.location);
            }
            checkReportInputs(contract, path);
            checkVocabulary(contract, path);
            // Both ends count as valid: 1 and 1024 pass, 0 and 1025 do not.
            if (contract.maxTokens == 0 || contract.maxTokens > kMaxReportTokens) {
                add(path, "max_tokens must be within 1..1024", contract.location);
            }
            if (!isFiniteFraction(contract.minimumConfidence) ||
                !isFiniteFraction(contract.minimumStability)) {
                add(path, "confidence and stability thresholds must be finite and within [0,1]",
                    contract.location);
            }
        }
    }

    // Compares the allowlist with the connections in both directions: a listed input must feed the
    // transformer, and a connection into the transformer must come from a listed input.
    void checkReportInputs(const ReportContractSpec& contract, const std::string& path) {
        const SourceLocation& at = contract.location;
        const std::string& transformer = contract.transformerEngine;
        if (contract.inputs.empty()) {
            add(path, "at least one allowed input port is required", at);
        }
        // Owns its strings, because the names are built inside the loop and views of them would
        // dangle.
        std::set<std::string> allowed;
        for (const EndpointSpec& input : contract.inputs) {
            const std::string name = endpointName(input);
            const PortSpec* port = findPort(input);
            if (port == nullptr || port->direction != PortDirection::Output) {
                add(path, "allowed input '" + name + "' must be an existing output port", at);
            }
            const EngineSpec* engine = findEngine(input.engine);
            // An unknown engine is passed over here, since the port check above has already
            // reported the input.
            if (engine != nullptr && engine->kind != EngineKind::Jorv) {
                add(path, "allowed input '" + name + "' must originate in a JORV engine", at);
            }
            // A connection to any port of the transformer is enough, with or without an adapter.
            if (!feedsEngine(input, transformer)) {
                add(path, "allowed input '" + name + "' is not connected to the report transformer", at);
            }
            if (!allowed.insert(name).second) {
                add(path, "allowed input ports must be unique", at);
            }
        }
        // Needs the complete allowlist, hence a second loop. Inputs with findings of their own are
        // in it too, so their connections are not reported again; with an empty list, each
        // connection into the transformer is.
        for (const ConnectionSpec& connection : spec_.connections) {
            const std::string source = endpointName(connection.from);
            if (connection.to.engine == transformer && !allowed.contains(source)) {
                add(path,
                    "connection '" + connection.id + "' supplies the report transformer from " + source +
                        " outside the report input allowlist",
                    connection.location);
            }
        }
    }

    bool feedsEngine(const EndpointSpec& source, const std::string& engine) const {
        for (const ConnectionSpec& connection : spec_.connections) {
            // Matches the exact source port, but only the engine on the receiving side.
            if (connection.from == source && connection.to.engine == engine) {
                return true;
            }
        }
        return false;
    }

    void checkVocabulary(const ReportContractSpec& contract, const std::string& path) {
        std::set<std::string_view> items;
        for (const std::string& item : contract.vocabulary) {
            if (!isValidIdentifier(item) || !items.insert(item).second) {
                add(path, "vocabulary items must be valid and unique", contract.location);
            }
        }
        // Counts distinct valid items, not list entries: one valid word listed three times gives
        // two duplicate findings and this one.
        if (items.size() < 2) {
            add(path, "closed vocabulary requires at least two items", contract.location);
        }
        if (!items.contains(contract.uncertain)) {
            add(path, "uncertain item must occur in the closed vocabulary", contract.location);
        }
    }

    // Searches the spec's list directly, so unlike findEngine it also finds a contract whose id is
    // invalid. The first of several with the same id is returned.
    const ReportContractSpec* findReportContract(const std::string& id) const {
        for (const ReportContractSpec& contract : spec_.reportContracts) {
            if (contract.id == id) {
                return &contract;
            }
        }
        return nullptr;
    }

    void checkProposalReturns() {
        std::set<std::string_view> returnIds;
        std::set<std::string_view> claimedContracts;
        for (const ProposalReturnSpec& proposal : spec_.proposalReturns) {
            const std::string path = "proposal_return." + proposal.id;
            const SourceLocation& at = proposal.location;
            if (!isValidIdentifier(proposal.id) || !returnIds.insert(proposal.id).second) {
                add(path, "invalid or duplicate proposal return identity", at);
            }
            // Counts by the name given, so two returns that name the same undeclared contract also
            // get this finding.
            if (!claimedContracts.insert(proposal.reportContract).second) {
                add(path, "a report contract may have at most one proposal return", at);
            }
            const ReportContractSpec* contract = findReportContract(proposal.reportContract);
            if (contract == nullptr) {
                add(path, "from must reference a declared report contract", at);
            }
            // Runs without a contract too, as the target port can be judged alone. The connection
            // check cannot, because the contract is what names the transformer.
            checkProposalTarget(proposal, contract, path);
            if (contract != nullptr) {
                checkProposalConnections(proposal, *contract, path);
            }
            checkTasks(proposal, path);
            if (proposal.ttlNs <= 0) {
                add(path, "ttl must be positive", at);
            }
        }
    }

    void checkProposalTarget(const ProposalReturnSpec& proposal, const ReportContractSpec* contract,
                             const std::string& path) {
        const PortSpec* port = findPort(proposal.target);
        // The null test must come first, since the direction is read through the pointer.
        if (port == nullptr || !isEngineOfKind(proposal.target.engine, EngineKind::Jorv) ||
            port->direction != PortDirection::Input) {
            add(path, "destination must be an existing JORV input modality", proposal.location);
        }
        if (port == nullptr || contract == nullptr) {
            return;
        }
        // One element per vocabulary item, valid or not, plus the confidence.
        const std::vector<std::uint64_t> expectedShape{contract->vocabulary.size() + 1};
        // With 3 vocabulary items the shape must be {4}; {1, 4} holds as many elements but is
        // refused.
        if (port->dtype != DType::Float32 || port->shape != expectedShape) {
            add(path, "JORV proposal input must be float32[vocabulary-size + confidence]", proposal.location);
        }
    }

    // Two counts are kept because they catch different errors. One connection from the transformer
    // and one from another engine into the target give returnConnections 1 and targetConnections
    // 2, so only the second rule is broken.
    void checkProposalConnections(const ProposalReturnSpec& proposal, const ReportContractSpec& contract,
                                  const std::string& path) {
        const std::string& transformer = contract.transformerEngine;
        const EndpointSpec& target = proposal.target;
        int returnConnections = 0;
        int targetConnections = 0;
        for (const ConnectionSpec& connection : spec_.connections) {
            const SourceLocation& at = connection.location;
            if (connection.to == target) {
                ++targetConnections;
            }
            // Applies to other ports of the target engine as well. It follows that two proposal
            // returns with different JORV targets cannot share a transformer, as each would report
            // the other's connection.
            if (connection.from.engine == transformer && connection.to != target &&
                isEngineOfKind(connection.to.engine, EngineKind::Jorv)) {
                add(path, "transformer-to-JORV writes must use the declared proposal return", at);
            }
            // Past this point the connection runs from the transformer to the target, so the
            // stricter rules below apply to it alone.
            if (connection.to != target || connection.from.engine != transformer) {
                continue;
            }
            ++returnConnections;
            if (connection.through) {
                add(path, "proposal return connection must not use an adapter", at);
            }
            // Both optionals are tested before they are dereferenced. A missing or zero capacity
            // was already reported for the connection; here it is reported under the proposal
            // return.
            if (!connection.queueCapacity || *connection.queueCapacity == 0 || !connection.overflow ||
                *connection.overflow != OverflowPolicy::Block) {
                add(path, "proposal return connection requires a bounded blocking queue", at);
            }
            const PortSpec* source = findPort(connection.from);
            if (source == nullptr || source->direction != PortDirection::Output) {
                add(path, "proposal return connection requires a transformer output port", at);
            }
        }
        if (returnConnections != 1) {
            add(path, "proposal return requires exactly one declared transformer-to-JORV connection",
                proposal.location);
        }
        if (targetConnections != 1) {
            add(path, "proposal destination must have exactly one incoming connection", proposal.location);
        }
    }

    void checkTasks(const ProposalReturnSpec& proposal, const std::string& path) {
        std::set<std::string_view> tasks;
        for (const std::string& task : proposal.tasks) {
            if (!isValidIdentifier(task) || !tasks.insert(task).second) {
                add(path, "tasks must be valid and unique", proposal.location);
            }
        }
        // The set holds only valid names, so a list made up of invalid ones gets this finding on
        // top of one for each name.
        if (tasks.empty()) {
            add(path, "at least one task is required", proposal.location);
        }
    }

    static constexpr int kUnvisited = 0;
    static constexpr int kOnPath = 1;
    static constexpr int kFinished = 2;

    const SystemSpec& spec_;
    std::vector<ValidationIssue> issues_;
    // Points into spec_.engines and holds valid ids only; a missing entry is how later checks
    // recognise an unknown engine.
    std::map<std::string, const EngineSpec*> engines_;
    std::map<std::string, const AdapterSpec*> adapters_;
    std::set<std::string> connectionIds_;
    // Outgoing edges by source engine id, in connection order. An engine without outgoing
    // connections has no entry.
    std::map<std::string, std::vector<Edge>> edges_;
    std::map<std::string, int> colour_;
    // The engines from the start of the current search down to the one being visited, in order;
    // empty between searches.
    std::vector<std::string> path_;
};

}  // namespace

// Outside the unnamed namespace and declared in the header, so other code can append findings of
// the same form to its own list.
void addValidationIssue(std::vector<ValidationIssue>& issues, std::string path, std::string message,
                        SourceLocation location) {
    issues.push_back(ValidationIssue{std::move(path), std::move(message), std::move(location)});
}

std::vector<ValidationIssue> validate(const SystemSpec& spec) {
    // A new validator for each call keeps the tables of one spec from reaching the next.
    return SpecValidator(spec).run();
}

// Only the first finding in check order reaches the exception, and its source location is dropped.
// Callers that need the rest or the location must call validate.
void requireValidSpec(const SystemSpec& spec) {
    const auto issues = validate(spec);
    if (!issues.empty()) {
        throw std::invalid_argument(issues.front().path + ": " + issues.front().message);
    }
}

}  // namespace Trelvik::Core::Orchestration
