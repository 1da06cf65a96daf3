#pragma once
// The run branch of the user-system command: builds every object of one run in a fixed order, schedules
// the root and input work, runs the scheduler to the horizon (alternating with the report step while
// reports produce work), checks that the run is complete and causally sound, stops the system and only
// then publishes trace.jsonl, output.jsonl, report.json and runtime.json, in that order and under the
// output directory's lock (a second run into the same directory waits), echoing runtime.json to `out`.
// A run that fails before its files are published leaves the older set in the output directory as it
// was.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <ostream>
#include <string_view>

#include "app/run/engine_kind_resolvers.hpp"
#include "report/public_report_runtime.hpp"
#include "report/report_runtime.hpp"
#include "cli/parsed.hpp"
#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

// The pieces of a run that other subsystems provide.
struct RunServices {
    // Given the run's replay identity.
    std::function<EngineKindResolvers(std::string_view replayIdentity)> engineResolvers =
        buildEngineKindResolvers;
    // Left empty, a system with report contracts fails.
    ReportRuntimeBuilder reportRuntime = [](const SystemSpec& spec, TensorStore* store,
                                            BoundedReportGenerator generator) {
        return buildPublicReportRuntime(spec, store, std::move(generator), kPublicReportBound);
    };
    // Where the run's warnings go; they change neither its files nor its exit code.
    std::ostream* warnings = &std::cerr;
    // The trace keeps at most this many events; a run whose trace outgrows it fails as incomplete.
    std::uint64_t traceCapacity = 65536;
};

// `spec` is validated, `systemPath` absolute. Returns 0; every failure is an exception.
int runUserSystem(const Runtime::Cli::Parsed& parsed, const SystemSpec& spec,
                  const std::filesystem::path& systemPath, const std::filesystem::path& outputDirectory,
                  std::ostream& out, const RunServices& services = RunServices{});

}  // namespace Trelvik::Core::Orchestration
