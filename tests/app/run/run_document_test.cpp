/*
 * Pins the text of the two JSON documents a run writes, its summary and its report list, by
 * matching rendered strings instead of parsing them. The tests fill plain structs in memory and
 * hand them to a render function, so no engine, scheduler or file takes part. Key order, number
 * format and the closing line feed are all spelled out, so a change to any of them in the
 * renderers shows up here.
 */
#include "app/run/run_document.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "orchestration/encoding/sha256.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

// Expected digest of a file without bytes, a literal so that the empty case does not lean on
// sha256.
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(RunDocument, WritesAllMembersInKeyOrderWithFileDigests) {
    RunSummary summary;
    // The largest unsigned 64-bit value must keep all its digits, not turn negative or round like
    // a double.
    summary.capabilityEvidenceHash = 18446744073709551615u;
    summary.commits = 6;
    // The engine list keeps this order, src before sink; only object keys are sorted.
    summary.engines = {{"src", 3, 0, 3, 32}, {"sink", 3, 3, 0, 32}};
    summary.graphHash = 12;
    summary.input = RunInputSummary{"/data/in.jsonl", 3, "abc"};
    // No record count is set here, yet the document gives 3 for these three lines.
    summary.outputText = "a\nb\nc\n";
    summary.roots = {"a", "b"};
    summary.source = "/data/s.quelna";
    summary.system = "demo";
    summary.traceText = "t\n";
    summary.traceEvents = 6;
    summary.until = 9;

    EXPECT_EQ(renderRunDocument(summary),
              R"({"capability_evidence_hash":18446744073709551615,"commits":6,"engines":[)"
              R"({"executions":3,"id":"src","inputs":0,"outputs":3,"snapshot_bytes":32},)"
              R"({"executions":3,"id":"sink","inputs":3,"outputs":0,"snapshot_bytes":32}],)"
              R"("engines_started":true,"engines_stopped":true,"graph_hash":12,)"
              R"("input":{"path":"/data/in.jsonl","records":3,"sha256":"abc"},)"
              R"("output":{"path":"output.jsonl","records":3,"sha256":")" +
                  sha256("a\nb\nc\n") +
                  R"("},)"
                  R"("reports":{"path":"report.json","records":0,"sha256":")" +
                  kEmptySha256 +
                  R"("},)"
                  R"("roots":["a","b"],"schema":"quelna-system-run-v1","source":"/data/s.quelna",)"
                  R"("status":"scheduler-run-complete","system":"demo",)"
                  R"("trace":{"path":"trace.jsonl","sha256":")" +
                  sha256("t\n") + R"("},"trace_events":6,"until":9})" + "\n");
}

TEST(RunDocument, InputIsNullWithoutAStreamAndRootsMayBeEmpty) {
    const std::string text = renderRunDocument(RunSummary{});
    // Without a stream the key stays and holds null.
    EXPECT_NE(text.find(R"("input":null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("roots":[],)"), std::string::npos);
    EXPECT_NE(text.find(R"("output":{"path":"output.jsonl","records":0,"sha256":")" + kEmptySha256),
              std::string::npos);
}

TEST(ReportDocument, IsEmptyWithoutReportsAndOtherwiseOneArrayLine) {
    // No reports give an empty string, not an empty array.
    EXPECT_EQ(renderReportDocument({}), "");
    // State 0x102 is 258 and is rendered as 2, its low byte. JSON has no infinity, so that
    // stability becomes null.
    const std::vector<PendingReport> reports{
        {"summary", 10, 12, 1, "yes", 1.0, 0.25},
        {"summary", 20, 20, 0x102, "unsure", std::numeric_limits<double>::infinity(), 0.0},
    };
    EXPECT_EQ(renderReportDocument(reports),
              R"([{"confidence":0.25,"contract":"summary","label":"yes","scheduled_at":12,)"
              R"("source_state_time":10,"stability":1.0,"state":1},)"
              R"({"confidence":0.0,"contract":"summary","label":"unsure","scheduled_at":20,)"
              R"("source_state_time":20,"stability":null,"state":2}])"
              "\n");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
