/*
 * Checks that validate() reports exactly the expected findings, in order, for a system
 * specification. Most tests take the valid specification from base(), damage it through the lookup
 * helpers, and compare the complete result with a list of path, message and location, so a surplus
 * finding fails as surely as a missing one. Expected locations are read from the same builder
 * after the damage is done. Separate tests cover thresholds, port matching, the order of the check
 * phases, and cycles without delay or state. requireValidSpec() is tested as the throwing form,
 * which reports the first finding.
 */
#include "orchestration/validator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/spec_builder.hpp"

namespace Trelvik::Core::Orchestration {

// gtest finds this printer by argument-dependent lookup on the issue type, so it has to stay
// outside the unnamed namespace below; otherwise failures would show the issues as raw bytes.
void PrintTo(const ValidationIssue& issue, std::ostream* out) {
    *out << "{" << issue.path << " | " << issue.message << " | " << issue.location.file << ":"
         << issue.location.line << ":" << issue.location.column << "}";
}

namespace {

using Testing::SpecBuilder;
using Issues = std::vector<ValidationIssue>;

// Returns a reference into the vector itself, so tests edit the specification in place. The
// reference dies when the vector reallocates, so look a record up again after adding others.
template <typename Record>
Record& byId(std::vector<Record>& records, std::string_view id) {
    // Takes the first match, so with duplicate ids the earlier record is the one edited.
    const auto it = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.id == id; });
    if (it == records.end()) {
        // A mistyped id in a test stops it here, where a silent miss would leave the specification
        // valid and the failure puzzling.
        throw std::logic_error("no record " + std::string(id));
    }
    return *it;
}

// Edits made through the result reach the builder's own specification and so the next build().
EngineSpec& engineOf(SpecBuilder& b, std::string_view id) {
    return byId(b.spec().engines, id);
}
// Looks in the first engine with this id; ports of a later duplicate engine are reached through
// lastPort() instead.
PortSpec& portOf(SpecBuilder& b, std::string_view engine, std::string_view port) {
    return byId(engineOf(b, engine).ports, port);
}
AdapterSpec& adapterOf(SpecBuilder& b, std::string_view id) {
    return byId(b.spec().adapters, id);
}
ConnectionSpec& connectionOf(SpecBuilder& b, std::string_view id) {
    return byId(b.spec().connections, id);
}
// Relies on the report loop's contract being first in the list; at() throws if a builder without
// one is passed.
ReportContractSpec& contractOf(SpecBuilder& b) {
    return b.spec().reportContracts.at(0);
}
// Like contractOf(), takes the first entry, which in base() is the return named summary_return.
ProposalReturnSpec& returnOf(SpecBuilder& b) {
    return b.spec().proposalReturns.at(0);
}

// A report loop (cortex <-> narrator) plus a sync pipeline source.out -> pass -> sink.in; valid as is.
SpecBuilder base() {
    // The report loop brings the contract, the proposal return and the two connections between
    // cortex and narrator that many rows damage.
    SpecBuilder b = SpecBuilder::reportLoop();
    // The output named wide is deliberately left unconnected, which is no finding. Its shape {4}
    // matches narrator.state and cortex.advice, so rows can attach it there without causing a
    // shape mismatch.
    b.engine("source").output("out").output("wide", {4});
    b.engine("sink").input("in");
    b.adapter("pass");
    // source.out and sink.in also match directly, so rows may add or keep a connection between
    // them without the adapter.
    b.connect("feed", {"source", "out"}, {"sink", "in"}).through("pass");
    return b;
}

// A spare adapter that no connection uses, for adapter rules.
AdapterSpec& spareAdapter(SpecBuilder& b, AdapterKind kind = AdapterKind::Identity) {
    // An unused adapter keeps a broken adapter from also making a connection incompatible.
    b.adapter("spare", kind);
    // The two ports get locations of their own, so a row can tell a finding placed at a port from
    // one placed at the adapter.
    b.lastAdapter().input.location = {"test.quelna", 90, 3};
    b.lastAdapter().output.location = {"test.quelna", 91, 3};
    return b.lastAdapter();
}

// Findings about a single connection carry its id and both endpoints in the path. Cycle findings
// use the short form with the id only.
const char* const kFeed = "connection.feed (source.out -> sink.in)";

// apply() damages the builder and then returns what validate() must report. Doing both in one
// function lets the expected locations come from the records just changed.
struct Row {
    const char* name;
    std::function<Issues(SpecBuilder&)> apply;
};

TEST(Validate, ValidSpecsYieldNothing) {
    // A name alone is enough: no engines, connections or contracts are required.
    SystemSpec named;
    named.name = "empty";
    EXPECT_EQ(validate(named), Issues{});
    EXPECT_EQ(validate(base().build()), Issues{});
    EXPECT_NO_THROW(requireValidSpec(base().build()));
}

TEST(Validate, EachFindingHasItsPathMessageAndLocation) {
    // Each row should break one rule only. Where a change would naturally break more, the row
    // either repairs the side effect or lists every resulting finding in the order of the checks.
    const std::vector<Row> rows = {
        // System identity and engines.
        {"system name",
         [](SpecBuilder& b) {
             // The space makes the name invalid. Findings about the system as a whole have an
             // empty location.
             b.spec().name = "bad name";
             return Issues{{"system.id", "invalid or empty system identity", {}}};
         }},
        {"invalid engine id",
         [](SpecBuilder& b) {
             b.engine("bad id");
             return Issues{
                 {"engine.bad id", "invalid or duplicate engine identity", b.lastEngine().location}};
         }},
        {"duplicate engine id, connections resolve to the first",
         [](SpecBuilder& b) {
             // The second sink declares "in" as an output. If it replaced the first in lookups,
             // the feed connection would also report a destination that is not an input.
             b.engine("sink").output("in");
             return Issues{{"engine.sink", "invalid or duplicate engine identity", b.lastEngine().location}};
         }},
        {"semantic API version",
         [](SpecBuilder& b) {
             engineOf(b, "sink").semanticApiVersion = 0;
             return Issues{{"engine.sink", "semantic API version must be explicit and positive",
                            engineOf(b, "sink").location}};
         }},
        {"capabilities",
         [](SpecBuilder& b) {
             // Of the four entries, "bad cap" is malformed and the last "execute" is a repeat, so
             // two equal findings are expected, both at the engine.
             engineOf(b, "sink").requiredCapabilities = {"execute", "bad cap", "snapshot", "execute"};
             const auto at = engineOf(b, "sink").location;
             return Issues{{"engine.sink", "invalid or duplicate required capability", at},
                           {"engine.sink", "invalid or duplicate required capability", at}};
         }},
        {"duplicate port id",
         [](SpecBuilder& b) {
             // Inputs and outputs of an engine share one set of ids, so "x" may not be used for
             // both.
             b.engine("extra").input("x").output("x");
             return Issues{
                 {"engine.extra.port.x", "invalid or duplicate port identity", b.lastPort().location}};
         }},
        {"invalid port id",
         [](SpecBuilder& b) {
             // An empty id still goes into the path, which therefore ends in a dot.
             b.engine("extra").input("");
             return Issues{
                 {"engine.extra.port.", "invalid or duplicate port identity", b.lastPort().location}};
         }},
        {"schema version",
         [](SpecBuilder& b) {
             b.engine("extra").input("x");
             // The family is known and only the version is wrong; other rows use "Other/1" without
             // a schema finding.
             b.lastPort().schema = "Tensor/2";
             return Issues{{"engine.extra.port.x",
                            "unknown schema family/version (v4 alpha supports version 1)",
                            b.lastPort().location}};
         }},
        {"zero dimension",
         [](SpecBuilder& b) {
             // One zero dimension is enough to spoil the shape, even next to a valid 2.
             b.engine("extra").input("x", {2, 0});
             return Issues{{"engine.extra.port.x", "empty, zero, unknown-dtype or overflowing tensor shape",
                            b.lastPort().location}};
         }},
        {"unknown dtype",
         [](SpecBuilder& b) {
             // The cast makes a dtype value outside the accepted set, which shares its message
             // with bad shapes.
             b.engine("extra").input("x", {2}, static_cast<DType>(8));
             return Issues{{"engine.extra.port.x", "empty, zero, unknown-dtype or overflowing tensor shape",
                            b.lastPort().location}};
         }},
        {"embedding schema without a consistent space",
         [](SpecBuilder& b) {
             // embedding() first supplies a matching space for the 8-element port; changing its
             // dimension alone to 4 leaves the space at odds with the port.
             b.engine("extra").input("x", {8}).embedding();
             b.lastPort().embedding->dimension = 4;
             return Issues{{"engine.extra.port.x",
                            "Embedding schema requires a complete, self-consistent EmbeddingSpaceId",
                            b.lastPort().location}};
         }},
        {"embedding space on a tensor port",
         [](SpecBuilder& b) {
             // The space stays while the schema goes back to a tensor, which is the reverse error
             // of the row above.
             b.engine("extra").input("x", {8}).embedding();
             b.lastPort().schema = "Tensor/1";
             return Issues{{"engine.extra.port.x", "non-Embedding schema must not carry EmbeddingSpaceId",
                            b.lastPort().location}};
         }},

        // Failure policy.
        {"fallback without engine",
         [](SpecBuilder& b) {
             // The policy needs a named engine; an unset name and an unknown name, as in the next
             // row, give different messages.
             b.spec().failurePolicy = FailurePolicy::Fallback;
             return Issues{{"system.failure", "declared fallback policy requires an engine", {}}};
         }},
        {"fallback engine missing",
         [](SpecBuilder& b) {
             b.spec().failurePolicy = FailurePolicy::Fallback;
             b.spec().fallbackEngine = "ghost";
             return Issues{{"system.failure", "declared fallback engine does not exist", {}}};
         }},
        {"fallback engine without fallback policy",
         [](SpecBuilder& b) {
             // The engine exists, so it is only the combination with another policy that is
             // refused.
             b.spec().failurePolicy = FailurePolicy::IsolateEngine;
             b.spec().fallbackEngine = "sink";
             return Issues{
                 {"system.failure", "fallback engine is only valid with declared fallback policy", {}}};
         }},

        // Adapters.
        {"duplicate adapter id",
         [](SpecBuilder& b) {
             // The connection that names "pass" keeps working with the first declaration, so
             // nothing is reported for it.
             b.adapter("pass");
             return Issues{
                 {"adapter.pass", "invalid or duplicate adapter identity", b.lastAdapter().location}};
         }},
        {"adapter directions",
         [](SpecBuilder& b) {
             spareAdapter(b).output.direction = PortDirection::Input;
             return Issues{
                 {"adapter.spare", "adapter endpoints must be input then output", b.lastAdapter().location}};
         }},
        {"adapter schema, one finding for both ports",
         [](SpecBuilder& b) {
             // Both ports are wrong in the same way but are judged together, giving one finding at
             // the adapter. Equal schemas also keep the identity rule about preserving the schema
             // quiet.
             AdapterSpec& a = spareAdapter(b);
             a.input.schema = a.output.schema = "Tensor/2";
             return Issues{{"adapter.spare", "adapter uses unknown schema version", a.location}};
         }},
        {"adapter shapes, one finding for both ports",
         [](SpecBuilder& b) {
             // An empty shape and a zero dimension, one on each port, still add up to one finding.
             AdapterSpec& a = spareAdapter(b);
             a.input.shape.clear();
             a.output.shape = {0};
             return Issues{{"adapter.spare", "adapter has invalid tensor shape/dtype", a.location}};
         }},
        {"adapter embedding ports without space, at each port",
         [](SpecBuilder& b) {
             // Unlike schema and shape, embedding spaces are judged port by port, so there are two
             // findings, each at its port's location.
             AdapterSpec& a = spareAdapter(b);
             a.input.schema = a.output.schema = "Embedding/1";
             const char* message = "Embedding port requires a complete, self-consistent EmbeddingSpaceId";
             return Issues{{"adapter.spare", message, a.input.location},
                           {"adapter.spare", message, a.output.location}};
         }},
        {"adapter tensor port with space",
         [](SpecBuilder& b) {
             // A linear adapter may change the embedding space. An identity adapter would add a
             // second finding, because only its output has a space.
             AdapterSpec& a = spareAdapter(b, AdapterKind::Linear);
             a.output.embedding = Testing::embeddingSpaceFor(a.output);
             return Issues{
                 {"adapter.spare", "non-Embedding port must not carry EmbeddingSpaceId", a.output.location}};
         }},
        {"adapter semantic API version",
         [](SpecBuilder& b) {
             spareAdapter(b).semanticApiVersion = 0;
             return Issues{{"adapter.spare", "semantic API version must be explicit and positive",
                            b.lastAdapter().location}};
         }},
        {"adapter capabilities",
         [](SpecBuilder& b) {
             spareAdapter(b).requiredCapabilities = {"a", "a"};
             return Issues{
                 {"adapter.spare", "invalid or duplicate required capability", b.lastAdapter().location}};
         }},
        {"adapter config hash",
         [](SpecBuilder& b) {
             spareAdapter(b).configHash.clear();
             return Issues{{"adapter.spare", "adapter config hash is required", b.lastAdapter().location}};
         }},
        {"adapter latency",
         [](SpecBuilder& b) {
             spareAdapter(b).latencyNs = -1;
             return Issues{{"adapter.spare", "adapter latency cannot be negative", b.lastAdapter().location}};
         }},
        {"adapter variant 7 (6 passes)",
         [](SpecBuilder& b) {
             // Tests both sides of the limit: 7 on the spare adapter is refused, while 6 on the
             // adapter in use adds no finding.
             spareAdapter(b).variant = 7;
             adapterOf(b, "pass").variant = 6;
             return Issues{{"adapter.spare", "unknown adapter variant", b.lastAdapter().location}};
         }},
        {"low-rank overlay",
         [](SpecBuilder& b) {
             spareAdapter(b).lowRankOverlay = true;
             return Issues{{"adapter.spare", "LoRA/low-rank overlay cannot be registered as schema adapter",
                            b.lastAdapter().location}};
         }},
        {"linear and code 5 need weights",
         [](SpecBuilder& b) {
             // Both weight hashes are cleared, and the findings follow declaration order. The
             // locations are looked up by id because lastAdapter() now means "code5".
             spareAdapter(b, AdapterKind::Linear).weightHash.clear();
             b.adapter("code5", AdapterKind::LowRank).lastAdapter().weightHash.clear();
             const char* message = "parameterized adapter requires weight hash";
             return Issues{{"adapter.spare", message, adapterOf(b, "spare").location},
                           {"adapter.code5", message, adapterOf(b, "code5").location}};
         }},
        {"cast changes schema",
         [](SpecBuilder& b) {
             // "Other/1" is an acceptable schema in itself, so only the change between input and
             // output is reported.
             spareAdapter(b, AdapterKind::Cast).output.schema = "Other/1";
             return Issues{{"adapter.spare", "identity/cast/reshape must preserve schema and embedding space",
                            b.lastAdapter().location}};
         }},
        {"reshape changes embedding space",
         [](SpecBuilder& b) {
             // Both ports start with the same schema and space, so the row can alter a single
             // property of the output.
             AdapterSpec& a = spareAdapter(b, AdapterKind::Reshape);
             a.input.schema = a.output.schema = "Embedding/1";
             a.input.embedding = a.output.embedding = Testing::embeddingSpaceFor(a.input);
             a.output.embedding->model = "other";
             // The id is derived again after the model changes. A stale id would make the space
             // inconsistent and bring up the finding about incomplete spaces as well.
             a.output.embedding->id = a.output.embedding->canonicalKey();
             return Issues{{"adapter.spare", "identity/cast/reshape must preserve schema and embedding space",
                            a.location}};
         }},

        // Connections.
        {"duplicate connection id",
         [](SpecBuilder& b) {
             // The path is built from id and endpoints, all the same as the original's, so only
             // the location tells which of the two is meant.
             b.connect("feed", {"source", "out"}, {"sink", "in"});
             return Issues{{kFeed, "invalid or duplicate connection identity", b.lastConnection().location}};
         }},
        {"missing source",
         [](SpecBuilder& b) {
             // With an endpoint missing there is no port to compare, so no mismatch finding
             // follows.
             b.connect("stray", {"ghost", "out"}, {"sink", "in"});
             return Issues{{"connection.stray (ghost.out -> sink.in)", "source engine/port does not exist",
                            b.lastConnection().location}};
         }},
        {"missing destination port",
         [](SpecBuilder& b) {
             b.connect("stray", {"source", "out"}, {"sink", "nope"});
             return Issues{{"connection.stray (source.out -> sink.nope)",
                            "destination engine/port does not exist", b.lastConnection().location}};
         }},
        {"source is an input",
         [](SpecBuilder& b) {
             // The connection runs from sink back to sink; the delay of 1 keeps it from also being
             // reported as an algebraic cycle.
             b.connect("stray", {"sink", "in"}, {"sink", "in"}).delay(1);
             return Issues{{"connection.stray (sink.in -> sink.in)", "source port is not an output",
                            b.lastConnection().location}};
         }},
        {"destination is an output",
         [](SpecBuilder& b) {
             // As above, the delay suppresses the cycle finding for source feeding itself.
             b.connect("stray", {"source", "out"}, {"source", "out"}).delay(1);
             return Issues{{"connection.stray (source.out -> source.out)", "destination port is not an input",
                            b.lastConnection().location}};
         }},
        {"unknown adapter",
         [](SpecBuilder& b) {
             // An unknown adapter ends the compatibility check for the connection: the ports are
             // not compared as though it were absent.
             connectionOf(b, "feed").through = "ghost";
             return Issues{{kFeed, "named adapter does not exist", connectionOf(b, "feed").location}};
         }},
        {"source differs from adapter input",
         [](SpecBuilder& b) {
             // With an adapter present, the source is compared with the adapter's input, and the
             // adapter's output with the destination. Only the first half fails here.
             portOf(b, "source", "out").clock = ClockDomain::Sync;
             return Issues{{kFeed,
                            "source schema/shape/dtype/clock mismatch without a compatible adapter input",
                            connectionOf(b, "feed").location}};
         }},
        {"adapter output differs from destination",
         [](SpecBuilder& b) {
             // Only the second half fails here. The identity adapter itself is not faulted for
             // having different input and output shapes.
             adapterOf(b, "pass").output.shape = {2};
             return Issues{{kFeed, "adapter output is incompatible with destination",
                            connectionOf(b, "feed").location}};
         }},
        {"negative delay",
         [](SpecBuilder& b) {
             connectionOf(b, "feed").delayNs = -1;
             return Issues{{kFeed, "negative connection delay", connectionOf(b, "feed").location}};
         }},
        {"capacity absent",
         [](SpecBuilder& b) {
             // The capacity is optional, so that leaving it out can be told from setting it; both
             // an absent and a zero capacity get this message.
             connectionOf(b, "feed").queueCapacity.reset();
             return Issues{{kFeed, "queue capacity must be explicit, finite and positive",
                            connectionOf(b, "feed").location}};
         }},
        {"capacity zero",
         [](SpecBuilder& b) {
             connectionOf(b, "feed").queueCapacity = 0;
             return Issues{{kFeed, "queue capacity must be explicit, finite and positive",
                            connectionOf(b, "feed").location}};
         }},
        {"overflow absent, no drop finding",
         [](SpecBuilder& b) {
             // Without a policy there is nothing to test against the lossy rule, so one finding is
             // expected and not two.
             connectionOf(b, "feed").overflow.reset();
             return Issues{{kFeed, "overflow policy must be explicit", connectionOf(b, "feed").location}};
         }},
        {"drop newest without realtime_lossy",
         [](SpecBuilder& b) {
             connectionOf(b, "feed").overflow = OverflowPolicy::DropNewest;
             return Issues{{kFeed, "drop policy requires destination port realtime_lossy",
                            connectionOf(b, "feed").location}};
         }},
        {"drop oldest with realtime_lossy, latest and coalesce pass",
         [](SpecBuilder& b) {
             // The lossy flag is set on the connection and permits dropping. The two added
             // connections lack it, and still pass, because latest and coalesce do not count as
             // drop policies.
             connectionOf(b, "feed").overflow = OverflowPolicy::DropOldest;
             connectionOf(b, "feed").realtimeLossy = true;
             b.connect("late", {"source", "out"}, {"sink", "in"}).overflow(OverflowPolicy::Latest);
             b.connect("merged", {"source", "out"}, {"sink", "in"}).overflow(OverflowPolicy::Coalesce);
             return Issues{};
         }},

        // Algebraic cycles.
        {"report loop without delay",
         [](SpecBuilder& b) {
             // The delay on the way back is what makes the report loop legal. Without it the cycle
             // is reported at the connection that closes it, with the engines listed along the
             // route.
             connectionOf(b, "narrator_to_cortex").delayNs = 0;
             return Issues{{"connection.narrator_to_cortex",
                            "algebraic cycle without delay/state boundary: cortex -> narrator -> cortex",
                            connectionOf(b, "narrator_to_cortex").location}};
         }},

        // Report contracts.
        {"duplicate report contract",
         [](SpecBuilder& b) {
             // Everything but the id is usable, so the second contract yields no further findings.
             b.reportContract("summary", "narrator", {{"cortex", "state"}});
             return Issues{{"report_contract.summary", "invalid or duplicate report contract identity",
                            b.lastReportContract().location}};
         }},
        {"contract on a missing transformer",
         [](SpecBuilder& b) {
             // One wrong name has three effects: no such transformer, an allowed input that does
             // not feed it, and no connection from it to the proposal target. The last is found
             // while checking the proposal return, hence the other path and location.
             contractOf(b).transformerEngine = "ghost";
             const auto at = contractOf(b).location;
             return Issues{
                 {"report_contract.summary", "using must reference a declared transformer engine", at},
                 {"report_contract.summary",
                  "allowed input 'cortex.state' is not connected to the report transformer", at},
                 {"proposal_return.summary_return",
                  "proposal return requires exactly one declared transformer-to-JORV connection",
                  returnOf(b).location}};
         }},
        {"contract on a tool engine",
         [](SpecBuilder& b) {
             b.engine("tool", EngineKind::Tool).input("in", {4});
             // Feeding cortex.state to the tool satisfies the rule that allowed inputs are
             // connected, leaving only the engine's kind to object to.
             b.connect("to_tool", {"cortex", "state"}, {"tool", "in"});
             contractOf(b).transformerEngine = "tool";
             return Issues{{"report_contract.summary", "using must reference a declared transformer engine",
                            contractOf(b).location},
                           {"proposal_return.summary_return",
                            "proposal return requires exactly one declared transformer-to-JORV connection",
                            returnOf(b).location}};
         }},
        {"no allowed inputs",
         [](SpecBuilder& b) {
             // With an empty list, the existing connection into narrator is no longer covered. The
             // missing list is reported at the contract, the uncovered connection at the
             // connection itself.
             contractOf(b).inputs.clear();
             return Issues{{"report_contract.summary", "at least one allowed input port is required",
                            contractOf(b).location},
                           {"report_contract.summary",
                            "connection 'cortex_to_narrator' supplies the report transformer from "
                            "cortex.state outside the "
                            "report input allowlist",
                            connectionOf(b, "cortex_to_narrator").location}};
         }},
        {"allowed input is an input port",
         [](SpecBuilder& b) {
             // The entry fails on direction, and the connection check still runs for it, so the
             // same entry is reported twice.
             contractOf(b).inputs.push_back({"cortex", "advice"});
             const auto at = contractOf(b).location;
             return Issues{{"report_contract.summary",
                            "allowed input 'cortex.advice' must be an existing output port", at},
                           {"report_contract.summary",
                            "allowed input 'cortex.advice' is not connected to the report transformer", at}};
         }},
        {"allowed input from a sync engine",
         [](SpecBuilder& b) {
             // The input is both connected and listed, so the kind of engine it comes from is the
             // only rule left to break.
             b.connect("wide_feed", {"source", "wide"}, {"narrator", "state"});
             contractOf(b).inputs.push_back({"source", "wide"});
             return Issues{{"report_contract.summary",
                            "allowed input 'source.wide' must originate in a JORV engine",
                            contractOf(b).location}};
         }},
        {"allowed input not connected",
         [](SpecBuilder& b) {
             // Copying the state port gives a second output with the same schema, shape and dtype;
             // only the id differs. push_back() may take an element of its own vector, even if it
             // reallocates.
             engineOf(b, "cortex").ports.push_back(portOf(b, "cortex", "state"));
             engineOf(b, "cortex").ports.back().id = "extra";
             contractOf(b).inputs.push_back({"cortex", "extra"});
             return Issues{{"report_contract.summary",
                            "allowed input 'cortex.extra' is not connected to the report transformer",
                            contractOf(b).location}};
         }},
        {"allowed input twice",
         [](SpecBuilder& b) {
             // The repeated entry is connected and of the right kind, so only uniqueness is
             // reported.
             contractOf(b).inputs.push_back({"cortex", "state"});
             return Issues{
                 {"report_contract.summary", "allowed input ports must be unique", contractOf(b).location}};
         }},
        {"transformer fed outside the allowlist",
         [](SpecBuilder& b) {
             // The opposite of the unconnected input above: this port is connected but not listed,
             // so the finding points at the connection.
             engineOf(b, "cortex").ports.push_back(portOf(b, "cortex", "state"));
             engineOf(b, "cortex").ports.back().id = "extra";
             b.connect("side_feed", {"cortex", "extra"}, {"narrator", "state"});
             return Issues{
                 {"report_contract.summary",
                  "connection 'side_feed' supplies the report transformer from cortex.extra outside the "
                  "report input allowlist",
                  b.lastConnection().location}};
         }},
        {"invalid vocabulary item",
         [](SpecBuilder& b) {
             // The list keeps three items and still contains "unsure", so neither the proposal
             // shape nor the uncertain item is affected.
             contractOf(b).vocabulary = {"yes", "no maybe", "unsure"};
             return Issues{{"report_contract.summary", "vocabulary items must be valid and unique",
                            contractOf(b).location}};
         }},
        {"two equal vocabulary items, proposal shape still counts both",
         [](SpecBuilder& b) {
             // The two rules count differently. The proposal size uses the list length, 2 + 1 for
             // confidence = 3, while the minimum of two items counts distinct ones and finds only
             // 1.
             contractOf(b).vocabulary = {"unsure", "unsure"};
             // Both ends of the return connection get the new shape, or the connection would
             // report a mismatch.
             portOf(b, "cortex", "advice").shape = {3};
             portOf(b, "narrator", "proposal").shape = {3};
             const auto at = contractOf(b).location;
             return Issues{{"report_contract.summary", "vocabulary items must be valid and unique", at},
                           {"report_contract.summary", "closed vocabulary requires at least two items", at}};
         }},
        {"uncertain outside vocabulary",
         [](SpecBuilder& b) {
             // "maybe" is well formed; it fails only because the vocabulary does not contain it.
             contractOf(b).uncertain = "maybe";
             return Issues{{"report_contract.summary", "uncertain item must occur in the closed vocabulary",
                            contractOf(b).location}};
         }},
        {"max tokens 0",
         [](SpecBuilder& b) {
             // With 1025 in the next row, this covers the values just outside both ends of the
             // range. The upper limit of 1024 itself is accepted in the threshold test.
             contractOf(b).maxTokens = 0;
             return Issues{
                 {"report_contract.summary", "max_tokens must be within 1..1024", contractOf(b).location}};
         }},
        {"max tokens 1025",
         [](SpecBuilder& b) {
             contractOf(b).maxTokens = 1025;
             return Issues{
                 {"report_contract.summary", "max_tokens must be within 1..1024", contractOf(b).location}};
         }},

        // Proposal returns.
        {"invalid proposal return id",
         [](SpecBuilder& b) {
             // The slash makes the id invalid; it still appears unchanged in the path.
             returnOf(b).id = "bad/id";
             return Issues{{"proposal_return.bad/id", "invalid or duplicate proposal return identity",
                            returnOf(b).location}};
         }},
        {"contract claimed twice",
         [](SpecBuilder& b) {
             // The second return is sound in itself and has the same target, so the only objection
             // is that the contract is already taken.
             b.proposalReturn("again", "summary", {"cortex", "advice"});
             return Issues{{"proposal_return.again", "a report contract may have at most one proposal return",
                            b.lastProposalReturn().location}};
         }},
        {"missing contract, no shape or connection findings",
         [](SpecBuilder& b) {
             // Float64 on both ends keeps the connection compatible but would break the rule for
             // proposal inputs. That no such finding appears shows that those checks are skipped
             // when the contract cannot be found.
             returnOf(b).reportContract = "ghost";
             portOf(b, "cortex", "advice").dtype = DType::Float64;
             portOf(b, "narrator", "proposal").dtype = DType::Float64;
             return Issues{{"proposal_return.summary_return",
                            "from must reference a declared report contract", returnOf(b).location}};
         }},
        {"target is an output",
         [](SpecBuilder& b) {
             // The wrong target makes the real return connection an undeclared write, leaves no
             // connection to the declared target, and leaves that target with no incoming
             // connection. Together with the wrong direction that makes four findings.
             returnOf(b).target = {"cortex", "state"};
             const auto at = returnOf(b).location;
             return Issues{
                 {"proposal_return.summary_return", "destination must be an existing JORV input modality",
                  at},
                 {"proposal_return.summary_return",
                  "transformer-to-JORV writes must use the declared proposal return",
                  connectionOf(b, "narrator_to_cortex").location},
                 {"proposal_return.summary_return",
                  "proposal return requires exactly one declared transformer-to-JORV connection", at},
                 {"proposal_return.summary_return",
                  "proposal destination must have exactly one incoming connection", at}};
         }},
        {"proposal input shape",
         [](SpecBuilder& b) {
             // Four items need 4 + 1 = 5 elements, but the port still has 4.
             contractOf(b).vocabulary = {"yes", "no", "later", "unsure"};
             return Issues{{"proposal_return.summary_return",
                            "JORV proposal input must be float32[vocabulary-size + confidence]",
                            returnOf(b).location}};
         }},
        {"transformer writes another JORV input",
         [](SpecBuilder& b) {
             // The copy of the advice port accepts the same data, and the delay keeps the extra
             // route from forming a cycle. The declared connection remains, so only the additional
             // write is reported.
             engineOf(b, "cortex").ports.push_back(portOf(b, "cortex", "advice"));
             engineOf(b, "cortex").ports.back().id = "side";
             b.connect("side_write", {"narrator", "proposal"}, {"cortex", "side"}).delay(1);
             return Issues{{"proposal_return.summary_return",
                            "transformer-to-JORV writes must use the declared proposal return",
                            b.lastConnection().location}};
         }},
        {"proposal connection through an adapter",
         [](SpecBuilder& b) {
             // The adapter has the same shape as the proposal, so the connection is compatible and
             // only the ban on adapters applies.
             b.adapter("wrap", AdapterKind::Identity, {4});
             connectionOf(b, "narrator_to_cortex").through = "wrap";
             return Issues{{"proposal_return.summary_return",
                            "proposal return connection must not use an adapter",
                            connectionOf(b, "narrator_to_cortex").location}};
         }},
        {"proposal connection not blocking",
         [](SpecBuilder& b) {
             // Latest is allowed on ordinary connections without the lossy flag, so the finding
             // comes from the stricter rule for proposal returns alone.
             connectionOf(b, "narrator_to_cortex").overflow = OverflowPolicy::Latest;
             return Issues{{"proposal_return.summary_return",
                            "proposal return connection requires a bounded blocking queue",
                            connectionOf(b, "narrator_to_cortex").location}};
         }},
        {"proposal connection from a transformer input",
         [](SpecBuilder& b) {
             ConnectionSpec& c = connectionOf(b, "narrator_to_cortex");
             // The port exists but is an input. The connection check and the proposal return check
             // each report it, under their own paths, at the same connection.
             c.from.port = "state";
             return Issues{{"connection.narrator_to_cortex (narrator.state -> cortex.advice)",
                            "source port is not an output", c.location},
                           {"proposal_return.summary_return",
                            "proposal return connection requires a transformer output port", c.location}};
         }},
        {"no proposal connection",
         [](SpecBuilder& b) {
             // The target still has exactly one incoming connection, now from source, so only the
             // missing connection from the transformer is reported.
             connectionOf(b, "narrator_to_cortex").from = {"source", "wide"};
             return Issues{{"proposal_return.summary_return",
                            "proposal return requires exactly one declared transformer-to-JORV connection",
                            returnOf(b).location}};
         }},
        {"second writer into the proposal input",
         [](SpecBuilder& b) {
             // The second writer is not the transformer, so the rule on transformer writes stays
             // quiet and only the count of incoming connections fails.
             b.connect("wide_advice", {"source", "wide"}, {"cortex", "advice"});
             return Issues{{"proposal_return.summary_return",
                            "proposal destination must have exactly one incoming connection",
                            returnOf(b).location}};
         }},
        {"tasks invalid",
         [](SpecBuilder& b) {
             // Each malformed task is reported, and since neither is kept, the list then counts as
             // empty: three findings from two entries.
             returnOf(b).tasks = {"bad task", ""};
             const auto at = returnOf(b).location;
             return Issues{{"proposal_return.summary_return", "tasks must be valid and unique", at},
                           {"proposal_return.summary_return", "tasks must be valid and unique", at},
                           {"proposal_return.summary_return", "at least one task is required", at}};
         }},
        {"task repeated",
         [](SpecBuilder& b) {
             // One repeat gives one finding; the two distinct tasks that remain meet the minimum.
             returnOf(b).tasks = {"steer", "hold", "steer"};
             return Issues{
                 {"proposal_return.summary_return", "tasks must be valid and unique", returnOf(b).location}};
         }},
        {"ttl zero",
         [](SpecBuilder& b) {
             returnOf(b).ttlNs = 0;
             return Issues{{"proposal_return.summary_return", "ttl must be positive", returnOf(b).location}};
         }},
    };
    for (const Row& row : rows) {
        // Every row starts from a fresh builder, so damage cannot carry over to the next.
        SpecBuilder b = base();
        // The row has to run before build(), because it is what changes the specification. The
        // name streamed below identifies the row on failure.
        const Issues expected = row.apply(b);
        EXPECT_EQ(validate(b.build()), expected) << row.name;
    }
}

TEST(Validate, ReportThresholdsMustBeFiniteFractions) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Both limits are allowed. NaN needs a case of its own since every ordered comparison with it
    // is false, so a check written as "below 0 or above 1" would let it through.
    const std::vector<std::pair<double, bool>> cases = {
        {0.0, true},     {1.0, true},   {0.5, true},    {-0.1, false},
        {1.0001, false}, {kInf, false}, {-kInf, false}, {std::numeric_limits<double>::quiet_NaN(), false},
    };
    for (const auto& [value, valid] : cases) {
        // Either threshold is tested with the other left valid, and both must give the same
        // message.
        for (const bool onConfidence : {true, false}) {
            SpecBuilder b = base();
            (onConfidence ? contractOf(b).minimumConfidence : contractOf(b).minimumStability) = value;
            const Issues expected =
                valid ? Issues{}
                      : Issues{{"report_contract.summary",
                                "confidence and stability thresholds must be finite and within [0,1]",
                                contractOf(b).location}};
            EXPECT_EQ(validate(b.build()), expected)
                << value << (onConfidence ? " confidence" : " stability");
        }
    }
    // The highest permitted token count, next to the refused 1025 in the table above.
    SpecBuilder b = base();
    contractOf(b).maxTokens = 1024;
    EXPECT_EQ(validate(b.build()), Issues{});
}

TEST(Validate, EveryPortPropertyMustMatchAcrossAConnection) {
    // Each change leaves the destination port valid in itself, so the mismatch between the two
    // ports is the only finding.
    const std::vector<std::pair<const char*, std::function<void(SpecBuilder&)>>> rows = {
        {"schema", [](SpecBuilder& b) { portOf(b, "sink", "in").schema = "Other/1"; }},
        {"shape", [](SpecBuilder& b) { portOf(b, "sink", "in").shape = {2}; }},
        {"dtype", [](SpecBuilder& b) { portOf(b, "sink", "in").dtype = DType::Int32; }},
        {"clock", [](SpecBuilder& b) { portOf(b, "sink", "in").clock = ClockDomain::Zavk; }},
        {"embedding",
         [](SpecBuilder& b) {
             // Both ports become embedding ports with equal spaces first. Then only the projection
             // of one is changed and its id derived again, so the spaces are each consistent but
             // differ.
             for (PortSpec* p : {&portOf(b, "source", "out"), &portOf(b, "sink", "in")}) {
                 p->schema = "Embedding/1";
                 p->embedding = Testing::embeddingSpaceFor(*p);
             }
             portOf(b, "sink", "in").embedding->projection = "p";
             portOf(b, "sink", "in").embedding->id = portOf(b, "sink", "in").embedding->canonicalKey();
         }},
    };
    for (const auto& [name, change] : rows) {
        SpecBuilder b = base();
        // Without the adapter, source and destination are compared directly. With it, the same
        // changes would be reported as an incompatible adapter output.
        connectionOf(b, "feed").through.reset();
        change(b);
        EXPECT_EQ(
            validate(b.build()),
            (Issues{{kFeed, "source schema/shape/dtype/clock mismatch without a compatible adapter input",
                     connectionOf(b, "feed").location}}))
            << name;
    }
}

TEST(Validate, FindingsFollowCheckOrderNotDeclarationOrder) {
    SpecBuilder b = base();
    // A reference to the builder's specification, so direct edits and edits through the helpers
    // act on the same object.
    SystemSpec& s = b.spec();
    s.name = "";
    // Each phase of the check gets a defect, set roughly from last to first, so the expected order
    // cannot come from the order of these edits.
    returnOf(b).ttlNs = -1;
    contractOf(b).maxTokens = 0;
    connectionOf(b, "narrator_to_cortex").delayNs = 0;
    connectionOf(b, "feed").overflow.reset();
    adapterOf(b, "pass").configHash.clear();
    s.fallbackEngine = "sink";
    engineOf(b, "sink").semanticApiVersion = 0;
    engineOf(b, "cortex").requiredCapabilities = {"x y"};
    // Reverse every list so that declaration order disagrees with the phase order.
    std::reverse(s.engines.begin(), s.engines.end());
    // Between phases the order is fixed; within one it follows the list. That is why the sink
    // engine, declared last and now first, is reported before cortex.
    std::reverse(s.connections.begin(), s.connections.end());

    std::vector<std::string> found;
    for (const auto& issue : validate(s)) {
        // Locations are left out because only the order of the findings matters here.
        found.push_back(issue.path + ": " + issue.message);
    }
    EXPECT_EQ(found,
              (std::vector<std::string>{
                  "system.id: invalid or empty system identity",
                  "engine.sink: semantic API version must be explicit and positive",
                  "engine.cortex: invalid or duplicate required capability",
                  "system.failure: fallback engine is only valid with declared fallback policy",
                  "adapter.pass: adapter config hash is required",
                  std::string(kFeed) + ": overflow policy must be explicit",
                  "connection.narrator_to_cortex: algebraic cycle without delay/state boundary: cortex -> "
                  "narrator -> cortex",
                  "report_contract.summary: max_tokens must be within 1..1024",
                  "proposal_return.summary_return: ttl must be positive",
              }));
    try {
        requireValidSpec(s);
        ADD_FAILURE() << "requireValidSpec accepted an invalid spec";
    } catch (const std::invalid_argument& error) {
        // The exception carries only the first finding, as path, colon and message; the other nine
        // are not mentioned.
        EXPECT_STREQ(error.what(), "system.id: invalid or empty system identity");
    }
}

// a.out -> b.in and b.out -> a.in, both 1-element float32 ports; `second` is the b -> a connection.
SpecBuilder pingPong(bool engineBFirst = false) {
    SpecBuilder b("loop");
    // The engine order can be swapped so that a test can show it has no influence on the reported
    // cycle.
    if (engineBFirst) {
        b.engine("b").input("in").output("out");
        b.engine("a").input("in").output("out");
    } else {
        b.engine("a").input("in").output("out");
        b.engine("b").input("in").output("out");
    }
    // The adapter is declared but not used; tests put it on one of the connections when they need
    // it.
    b.adapter("hold");
    // The connection that goes back to a is declared first, so a finding at "second" cannot simply
    // mean the last one in the list.
    b.connect("second", {"b", "out"}, {"a", "in"});
    b.connect("first", {"a", "out"}, {"b", "in"});
    return b;
}

TEST(Validate, ZeroDelayLoopIsOneCycleFindingUnlessSomethingHoldsState) {
    const char* cycle = "algebraic cycle without delay/state boundary: a -> b -> a";
    // In both declaration orders the route starts at a and the finding sits on the connection from
    // b back to a, and there is one finding for the loop, not one per engine.
    for (const bool bFirst : {false, true}) {
        SpecBuilder b = pingPong(bFirst);
        EXPECT_EQ(validate(b.build()),
                  (Issues{{"connection.second", cycle, connectionOf(b, "second").location}}))
            << "b declared first: " << bFirst;
    }

    // Any one of these is enough to break the loop, on either connection: a delay, an adapter that
    // keeps state, or an adapter with latency.
    const std::vector<std::pair<const char*, std::function<void(SpecBuilder&)>>> boundaries = {
        {"delay", [](SpecBuilder& b) { connectionOf(b, "second").delayNs = 1; }},
        {"stateful adapter",
         [](SpecBuilder& b) {
             connectionOf(b, "first").through = "hold";
             adapterOf(b, "hold").stateful = true;
         }},
        {"adapter latency",
         [](SpecBuilder& b) {
             connectionOf(b, "second").through = "hold";
             adapterOf(b, "hold").latencyNs = 1;
         }},
    };
    for (const auto& [name, breakLoop] : boundaries) {
        SpecBuilder b = pingPong();
        breakLoop(b);
        EXPECT_EQ(validate(b.build()), Issues{}) << name;
    }

    // A stateless adapter without latency does not break the loop.
    SpecBuilder plain = pingPong();
    // Merely passing through an adapter is no boundary; it must hold state or take time.
    connectionOf(plain, "second").through = "hold";
    // Asserted, not merely expected, because the next line reads element 0.
    ASSERT_EQ(validate(plain.build()).size(), 1u);
    EXPECT_EQ(validate(plain.build())[0].message, cycle);
}

TEST(Validate, SelfLoopAndLoopsThroughEnginesOutsideTheTable) {
    SpecBuilder self("self");
    self.engine("a").input("in").output("out");
    // The shortest possible cycle: the engine appears at both ends of the route and its only
    // connection is the one reported.
    self.connect("back", {"a", "out"}, {"a", "in"});
    EXPECT_EQ(validate(self.build()),
              (Issues{{"connection.back", "algebraic cycle without delay/state boundary: a -> a",
                       self.lastConnection().location}}));

    // "x y" is not in the engine table, yet edges through it still close a cycle.
    SpecBuilder outside("outside");
    outside.engine("a").input("in").output("out");
    // The space makes the id invalid, so the engine is reported and is not available as an
    // endpoint.
    outside.engine("x y").input("in").output("out");
    outside.connect("there", {"a", "out"}, {"x y", "in"});
    outside.connect("back", {"x y", "out"}, {"a", "in"});
    const Issues issues = validate(outside.build());
    // One finding for the engine id, one for each connection with an unknown endpoint, and one for
    // the cycle. The assertion also guards the index accesses below.
    ASSERT_EQ(issues.size(), 4u);
    EXPECT_EQ(issues[0].message, "invalid or duplicate engine identity");
    EXPECT_EQ(issues[1],
              (ValidationIssue{"connection.there (a.out -> x y.in)", "destination engine/port does not exist",
                               connectionOf(outside, "there").location}));
    EXPECT_EQ(issues[2],
              (ValidationIssue{"connection.back (x y.out -> a.in)", "source engine/port does not exist",
                               connectionOf(outside, "back").location}));
    // Cycle detection goes by the engine names written in the connections, so an endpoint that
    // could not be resolved does not hide the loop.
    EXPECT_EQ(issues[3], (ValidationIssue{"connection.back",
                                          "algebraic cycle without delay/state boundary: a -> x y -> a",
                                          connectionOf(outside, "back").location}));
}

TEST(Validate, DuplicateEngineStillHasItsPortsChecked) {
    SpecBuilder b = base();
    // The duplicate's port has an empty shape. Its id matches a port of the first sink, but ids
    // are compared within one declaration, so only the shape is reported; the feed connection
    // still uses the first sink and stays valid.
    b.engine("sink").output("in", {});
    EXPECT_EQ(validate(b.build()),
              (Issues{{"engine.sink", "invalid or duplicate engine identity", b.lastEngine().location},
                      {"engine.sink.port.in", "empty, zero, unknown-dtype or overflowing tensor shape",
                       b.lastPort().location}}));
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
