/*
 * Runs a ReportCoordinator from a snapshot through a stub generator to a proposal, and pins which
 * faults stop it on the way. coordinatedSystem supplies the spec, snapshotAt5000 a snapshot that
 * fits it, and CountingGenerator both answers and records how often it was asked. That count
 * separates refusals made before generation from those that depend on the generated label. The
 * coordinator keeps deliveries between calls, so repeating a snapshot on the same instance gives a
 * different state.
 */
#include "report/report_coordinator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orchestration/encoding/sha256.hpp"
#include "report/report_fixtures.hpp"
#include "report/report_prompt.hpp"
#include "support/error_text.hpp"
#include "support/spec_builder.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::errorOf;
using Testing::SpecBuilder;

// Contract "c" reads cortex.state and cortex.pulse (both [4]); cortex.state also reaches the transformer
// over a second connection, declared after the first.
SpecBuilder coordinatedSystem() {
    SpecBuilder b;
    b.engine("cortex", EngineKind::Jorv).output("state", {4}).output("pulse", {4}).input("advice", {4});
    b.engine("narrator", EngineKind::Transformer).input("state", {4}).input("pulse", {4}).input("again", {4});
    b.output("proposal", {4});
    b.connect("state_to_narrator", {"cortex", "state"}, {"narrator", "state"});
    b.connect("pulse_to_narrator", {"cortex", "pulse"}, {"narrator", "pulse"});
    b.connect("state_again", {"cortex", "state"}, {"narrator", "again"});
    b.connect("narrator_to_cortex", {"narrator", "proposal"}, {"cortex", "advice"}).delay(1);
    b.reportContract("c", "narrator", {{"cortex", "state"}, {"cortex", "pulse"}});
    b.proposalReturn("c_return", "c", {"cortex", "advice"});
    return b;
}

CommittedReportInput input(std::string port, std::int64_t time, MessageId id) {
    // reportInput fills in a [2] value on connection "to_narrator"; the fields below are replaced
    // together so that the record fits a float32 [4] port: 4 elements of 4 bytes make 16.
    CommittedReportInput record = Testing::reportInput("c", "cortex", port, time, id);
    record.connection = port + "_to_narrator";
    record.shape = {4};
    record.bytes.assign(16, 0x11);
    return record;
}

ReportSnapshot snapshotAt5000() {
    // Inputs stand in the contract's declared order, state then pulse. 5000 is the latest of their
    // times and 4000 the earliest.
    return ReportSnapshot{"c", 5000, 4000, {input("state", 5000, {2, 7}), input("pulse", 4000, {3, 1})}};
}

const ReportRequest kSteer{"steer", 2, 1.0, 1.0};

// Counts its calls and answers `label`.
struct CountingGenerator {
    // The returned callable captures this, so the generator must outlive the coordinator that
    // calls it and must not be moved meanwhile. The tests declare the generator first, which
    // destroys it last.
    BoundedReportGenerator callable() {
        return [this](const Id<EngineTag>& engine, const ReportContractSpec& contract,
                      std::span<const CommittedReportInput> inputs) {
            ++calls;
            seen = engine.value() + "/" + contract.id + "/" + std::to_string(inputs.size());
            return label;
        };
    }

    std::string label = "yes";
    int calls = 0;
    std::string seen;
};

TEST(ReportCoordinator, BindsTheReportToItsMessagesAndItsPrompt) {
    CountingGenerator generator;
    ReportCoordinator coordinator(coordinatedSystem().build(), generator.callable(), 1024);
    const ReportSnapshot snapshot = snapshotAt5000();
    const ReportDelivery delivery = coordinator.snapshotReport(snapshot, kSteer, 6000);

    EXPECT_EQ(generator.calls, 1);
    EXPECT_EQ(generator.seen, "narrator/c/2");
    EXPECT_EQ(delivery.returnConnection, "narrator_to_cortex");
    const ReportAcceptance& acceptance = delivery.acceptance;
    EXPECT_EQ(acceptance.state, ReportState::Delivered);
    ASSERT_TRUE(acceptance.proposal.has_value());
    // The id hashes the contract, the latest time and the message ids in input order: {2, 7} and
    // {3, 1} become 2.7 and 3.1. Payload bytes are not part of it, so the same messages keep the
    // same identity.
    EXPECT_EQ(acceptance.proposal->proposal_id, "c-" + sha256(std::string_view("c:5000:2.7:3.1")));
    EXPECT_EQ(reportSourceIdentity(snapshot), acceptance.proposal->proposal_id);
    const ReportContractSpec contract = coordinatedSystem().build().reportContracts.front();
    EXPECT_EQ(acceptance.proposal->evidence_hash, sha256(reportPromptBytes(contract, snapshot)));
    // The source time is that of the earliest input, 4000, not the latest, 5000, so the proposal's
    // ttl runs from its oldest evidence.
    EXPECT_EQ(acceptance.proposal->source_state_time, 4000);
    ASSERT_TRUE(acceptance.injection.has_value());
    EXPECT_EQ(acceptance.injection->modality, (std::vector<float>{1.0f, 0.0f, 0.0f, 1.0f}));

    // The same messages again: the same identity, so the return answers Duplicate.
    EXPECT_EQ(coordinator.snapshotReport(snapshot, kSteer, 6000).acceptance.state, ReportState::Duplicate);
}

TEST(ReportCoordinator, ChecksTheSnapshotBeforeTheGeneratorRuns) {
    struct Case {
        const char* name;
        std::function<void(ReportSnapshot&, ReportRequest&)> spoil;
        const char* message;
    };
    // Rows change one thing in an otherwise accepted call. "state_again" does join cortex.state to
    // the narrator, yet the input has to name state_to_narrator, the connection declared first.
    // The doubled endpoint keeps the count at two, so it passes the count check and fails on the
    // port instead.
    const std::vector<Case> cases{
        {"contract without a proposal return",
         [](ReportSnapshot& s, ReportRequest&) { s.contract = std::string("other"); },
         "snapshot has no report return binding"},
        {"one input short", [](ReportSnapshot& s, ReportRequest&) { s.inputs.pop_back(); },
         "report snapshot input count differs from the declared contract"},
        {"shape [2, 2] for a [4] port",
         [](ReportSnapshot& s, ReportRequest&) {
             // [2, 2] still has four elements and 16 bytes, so comparing sizes would not notice
             // it; the dimensions themselves must match.
             s.inputs[0].shape = {2, 2};
         },
         "report snapshot input does not match its declared source port"},
        {"element type", [](ReportSnapshot& s, ReportRequest&) { s.inputs[1].dtype = DType::Int32; },
         "report snapshot input does not match its declared source port"},
        {"second connection from the same endpoint",
         [](ReportSnapshot& s, ReportRequest&) { s.inputs[0].connection = std::string("state_again"); },
         "report snapshot input does not match its declared source port"},
        {"an endpoint twice, another missing",
         [](ReportSnapshot& s, ReportRequest&) { s.inputs[1] = s.inputs[0]; },
         "report snapshot input does not match its declared source port"},
        {"undeclared task", [](ReportSnapshot&, ReportRequest& r) { r.task = std::string("drive"); },
         "observer selected an undeclared report task"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingGenerator generator;
        ReportCoordinator coordinator(coordinatedSystem().build(), generator.callable(), 1024);
        ReportSnapshot snapshot = snapshotAt5000();
        ReportRequest request = kSteer;
        c.spoil(snapshot, request);
        EXPECT_EQ(
            errorOf<std::invalid_argument>([&] { coordinator.snapshotReport(snapshot, request, 6000); }),
            c.message);
        EXPECT_EQ(generator.calls, 0);
    }
}

TEST(ReportCoordinator, AGeneratedLabelOutsideTheVocabularyFailsAfterTheCall) {
    CountingGenerator generator;
    // The label can be judged only once it exists, so unlike the snapshot faults this one costs a
    // generator call.
    generator.label = "maybe";
    ReportCoordinator coordinator(coordinatedSystem().build(), generator.callable(), 1024);
    EXPECT_EQ(
        errorOf<std::invalid_argument>([&] { coordinator.snapshotReport(snapshotAt5000(), kSteer, 6000); }),
        "generated label is outside the report vocabulary");
    EXPECT_EQ(generator.calls, 1);
}

TEST(ReportCoordinator, NeedsAGeneratorBeforeAValidSpec) {
    SystemSpec invalid = coordinatedSystem().build();
    // The spec is spoiled after build(). Together with the default-constructed generator it gives
    // the first call two faults, and the message shows that the missing generator is reported
    // first.
    invalid.proposalReturns.front().ttlNs = 0;
    EXPECT_EQ(
        errorOf<std::invalid_argument>([&] { ReportCoordinator(invalid, BoundedReportGenerator{}, 1024); }),
        "report coordinator requires a bounded generator");

    CountingGenerator generator;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { ReportCoordinator(invalid, generator.callable(), 1024); }),
              "proposal_return.c_return: ttl must be positive");
    // Spec and generator are valid here, leaving the zero capacity as the sole fault.
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { ReportCoordinator(coordinatedSystem().build(), generator.callable(), 0); }),
              "proposal return capacity must be positive");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
