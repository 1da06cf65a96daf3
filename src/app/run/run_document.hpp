#pragma once
// The texts of report.json and runtime.json, built from what a finished run collected.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "report/report_runtime.hpp"

namespace Trelvik::Core::Orchestration {

struct EngineRunRecord {
    std::string id;
    std::uint64_t executions = 0;
    std::uint64_t inputs = 0;
    std::uint64_t outputs = 0;
    std::uint64_t snapshotBytes = 0;
};

struct RunInputSummary {
    std::filesystem::path path;  // absolute
    std::uint64_t records = 0;
    std::string sha256;
};

// Everything runtime.json reports; the texts are the exact bytes of the other three files.
struct RunSummary {
    std::uint64_t capabilityEvidenceHash = 0;
    std::uint64_t commits = 0;
    std::vector<EngineRunRecord> engines;  // in declaration order
    std::uint64_t graphHash = 0;
    std::optional<RunInputSummary> input;
    std::string outputText;
    std::string reportText;
    std::uint64_t reportRecords = 0;
    std::vector<std::string> roots;  // ascending
    std::filesystem::path source;    // absolute system path
    std::string system;
    std::string traceText;
    std::uint64_t traceEvents = 0;
    std::int64_t until = 0;
};

// The compact array and "\n"; empty for no reports.
std::string renderReportDocument(std::span<const PendingReport> reports);

// The compact object and "\n". Throws the JSON library's type error for text that is not UTF-8.
std::string renderRunDocument(const RunSummary& summary);

}  // namespace Trelvik::Core::Orchestration
