/*
 * Renders a finished run as two JSON texts: the array of its reports, and the run document that
 * sums up the run and names its output, report and trace files with their digests. The digests are
 * taken over the texts in the summary, so those same bytes must be the ones stored under these
 * names.
 */
#include "app/run/run_document.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/run/run_document_format.hpp"
#include "orchestration/encoding/sha256.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace Format = RunDocumentFormat;
using nlohmann::json;

json fileMember(std::string_view name, std::string_view text) {
    return {{Format::kPathKey, name}, {Format::kSha256Key, sha256(text)}};
}

json fileMember(std::string_view name, std::string_view text, std::uint64_t records) {
    json member = fileMember(name, text);
    member[Format::kRecordsKey] = records;
    return member;
}

json engineRecords(std::span<const EngineRunRecord> engines) {
    // Starts as an array so that a run without engines gives [] and not null.
    json records = json::array();
    for (const EngineRunRecord& engine : engines) {
        records.push_back({{Format::kExecutionsKey, engine.executions},
                           {Format::kIdKey, engine.id},
                           {Format::kInputsKey, engine.inputs},
                           {Format::kOutputsKey, engine.outputs},
                           {Format::kSnapshotBytesKey, engine.snapshotBytes}});
    }
    return records;
}

json inputMember(const std::optional<RunInputSummary>& input) {
    // A run without input keeps its member in the document, with the value null.
    if (!input) {
        return nullptr;
    }
    return {{Format::kPathKey, input->path.string()},
            {Format::kRecordsKey, input->records},
            {Format::kSha256Key, input->sha256}};
}

}  // namespace

std::string renderReportDocument(std::span<const PendingReport> reports) {
    // No reports give an empty text, not an empty JSON array with a newline.
    if (reports.empty()) {
        return {};
    }
    json records = json::array();
    for (const PendingReport& report : reports) {
        // The state is cut to its low 8 bits and written as a number: 3 stays 3, 256 becomes 0 and
        // -1 becomes 255. A NaN or infinite confidence or stability is dumped as null.
        records.push_back({{Format::kConfidenceKey, report.confidence},
                           {Format::kContractKey, report.contractId},
                           {Format::kLabelKey, report.label},
                           {Format::kScheduledAtKey, report.scheduledTime},
                           {Format::kSourceStateTimeKey, report.sourceStateTime},
                           {Format::kStabilityKey, report.stability},
                           {Format::kStateKey, static_cast<std::uint8_t>(report.state & 0xff)}});
    }
    return records.dump() + "\n";
}

std::string renderRunDocument(const RunSummary& summary) {
    // Records are counted by their line ends: "a\nb\n" gives 2, "a\nb" gives 1. The report array
    // has one newline however many reports it holds, so its count comes with the summary.
    const auto outputRecords =
        static_cast<std::uint64_t>(std::count(summary.outputText.begin(), summary.outputText.end(), '\n'));
    // The started, stopped and complete values are constants, so call this only once the engines
    // have stopped. The order of entries here has no effect, as nlohmann::json sorts the keys.
    const json document = {
        {Format::kCapabilityEvidenceHashKey, summary.capabilityEvidenceHash},
        {Format::kCommitsKey, summary.commits},
        {Format::kEnginesKey, engineRecords(summary.engines)},
        {Format::kEnginesStartedKey, true},
        {Format::kEnginesStoppedKey, true},
        {Format::kGraphHashKey, summary.graphHash},
        {Format::kInputKey, inputMember(summary.input)},
        {Format::kOutputKey, fileMember(Format::kOutputFile, summary.outputText, outputRecords)},
        {Format::kReportsKey, fileMember(Format::kReportFile, summary.reportText, summary.reportRecords)},
        {Format::kRootsKey, summary.roots},
        {Format::kSchemaKey, Format::kSchema},
        {Format::kSourceKey, summary.source.string()},
        {Format::kStatusKey, Format::kStatusComplete},
        {Format::kSystemKey, summary.system},
        {Format::kTraceKey, fileMember(Format::kTraceFile, summary.traceText)},
        {Format::kTraceEventsKey, summary.traceEvents},
        {Format::kUntilKey, summary.until},
    };
    return document.dump() + "\n";
}

}  // namespace Trelvik::Core::Orchestration
