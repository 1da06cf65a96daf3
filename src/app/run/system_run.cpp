#include "app/run/system_run.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/run/artifact_publisher.hpp"
#include "app/io_engine/input_record_format.hpp"
#include "app/text/message_line.hpp"
#include "app/text/printable_text.hpp"
#include "app/run/trace_capacity_warning.hpp"
#include "app/run/production_artifact_resolver.hpp"
#include "app/run/public_system.hpp"
#include "app/run/run_document.hpp"
#include "app/run/run_document_format.hpp"
#include "app/io_engine/run_identity.hpp"
#include "app/run/user_system.hpp"
#include "orchestration/canonical_ir.hpp"
#include "orchestration/serial_logical_scheduler.hpp"
#include "orchestration/serial_message_bus.hpp"
#include "orchestration/tensor_store.hpp"
#include "orchestration/trace_format.hpp"
#include "orchestration/trace_recorder.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace fs = std::filesystem;
namespace Files = RunDocumentFormat;
using Runtime::Cli::Parsed;

constexpr std::uint64_t kStoreCapacityBytes = 0x4000000;
constexpr std::uint64_t kZeroTimeTransitionLimit = 1024;
constexpr std::string_view kRootLabelPrefix{"public-root:"};

// "--until" as std::stoll reads it; absent means 0.
std::int64_t horizonOf(const Parsed& parsed) {
    const std::string text = parsed.optional("--until").value_or("0");
    try {
        return std::stoll(text, nullptr, 10);
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoll argument out of range");
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoll argument");
    }
}

// The named roots; without names and without input records, every engine no
// connection reaches.
std::set<std::string> rootsOf(const Parsed& parsed, const SystemSpec& spec, bool hasInputRecords) {
    const std::vector<std::string>& named = parsed.values("--root-engine");
    std::set<std::string> roots(named.begin(), named.end());
    if (!roots.empty() || hasInputRecords) {
        return roots;
    }
    std::set<std::string> destinations;
    for (const ConnectionSpec& connection : spec.connections) {
        destinations.insert(connection.to.engine);
    }
    for (const EngineSpec& engine : spec.engines) {
        if (!destinations.contains(engine.id)) {
            roots.insert(engine.id);
        }
    }
    if (roots.empty()) {
        throw std::invalid_argument(
            "system has no input records or inferable root "
            "engine; pass --input-stream or --root-engine");
    }
    return roots;
}

bool declaresEngine(const SystemSpec& spec, const std::string& id) {
    for (const EngineSpec& engine : spec.engines) {
        if (engine.id == id) {
            return true;
        }
    }
    return false;
}

void scheduleRoots(const std::set<std::string>& roots, const SystemSpec& spec, const LiveSystem& live,
                   ILogicalScheduler& scheduler) {
    std::uint64_t ordinal = 0;
    for (const std::string& root : roots) {
        if (!declaresEngine(spec, root)) {
            throw std::invalid_argument("unknown root engine: " + printableText(root));
        }
        scheduler.schedule(WorkItem{0, 0, root, live.engineEpoch(root), WorkKind::Root,
                                    std::string(kRootLabelPrefix) + root, ordinal++, std::nullopt});
    }
}

void scheduleInputs(const std::vector<InputRecord>& records, const LiveSystem& live,
                    ILogicalScheduler& scheduler) {
    for (const InputRecord& record : records) {
        scheduler.schedule(WorkItem{0, record.modelTime, record.engineId, live.engineEpoch(record.engineId),
                                    WorkKind::Root, std::string(InputRecordFormat::kWorkLabel),
                                    record.sequence, std::nullopt});
    }
}

void requireComplete(const SerialLogicalScheduler& scheduler, const SerialMessageBus& bus,
                     const TraceRecorder& trace) {
    if (scheduler.uncommittedRecords() != 0) {
        throw std::runtime_error("scheduler rejected or failed work; run is incomplete");
    }
    if (!scheduler.snapshot().pending.empty() || bus.nextVisibleTime().has_value()) {
        throw std::runtime_error(
            "--until ended before all scheduled work and "
            "message deliveries completed");
    }
    if (!trace.complete() || !trace.validateCausality().empty()) {
        throw std::runtime_error("scheduler produced invalid causal trace");
    }
}

std::vector<EngineRunRecord> engineRecords(const SystemSpec& spec, const LiveSystem& live) {
    std::vector<EngineRunRecord> records;
    records.reserve(spec.engines.size());
    for (const EngineSpec& declared : spec.engines) {
        IEngine& engine = live.engine(declared.id);
        // Asked of the engine, not measured on a snapshot: a long run's snapshot is the largest thing
        // it holds, and building one beside the engine's checkpoint base would double its peak.
        const std::uint64_t snapshotBytes = engine.snapshotSize();
        const EngineStatistics& statistics = engine.statistics();
        records.push_back(
            {declared.id, statistics.executions, statistics.inputs, statistics.outputs, snapshotBytes});
    }
    return records;
}

std::map<Id<EngineTag>, EngineBinding> engineBindings(const SystemSpec& spec, const LiveSystem& live) {
    std::map<Id<EngineTag>, EngineBinding> bindings;
    for (const EngineSpec& engine : spec.engines) {
        bindings[Id<EngineTag>(engine.id)] =
            EngineBinding{live.engineEpoch(engine.id), &live.engine(engine.id)};
    }
    return bindings;
}

std::map<std::string, AdapterBinding> adapterBindings(const SystemSpec& spec, const LiveSystem& live) {
    std::map<std::string, AdapterBinding> bindings;
    for (const AdapterSpec& adapter : spec.adapters) {
        bindings[adapter.id] = AdapterBinding{live.adapterEpoch(adapter.id), &live.adapter(adapter.id)};
    }
    return bindings;
}

// Only for a system with report contracts; installs its observer on the scheduler.
std::unique_ptr<IPublicReportRuntime> reportRuntimeFor(const SystemSpec& spec, const RunServices& services,
                                                       TensorStore& store,
                                                       ProductionArtifactResolver& resolver,
                                                       SerialLogicalScheduler& scheduler) {
    if (spec.reportContracts.empty()) {
        return nullptr;
    }
    if (!services.reportRuntime) {
        throw std::invalid_argument("report contract '" + spec.reportContracts.front().id +
                                    "' needs the report runtime, which this build cannot run");
    }
    BoundedReportGenerator generator = [&resolver](const Id<EngineTag>& engine,
                                                   const ReportContractSpec& contract,
                                                   std::span<const CommittedReportInput> inputs) {
        return resolver.generateTransformerReport(engine, contract, inputs);
    };
    std::unique_ptr<IPublicReportRuntime> reports =
        services.reportRuntime(spec, &store, std::move(generator));
    scheduler.commitObserver = &reports->inputObserver();
    return reports;
}

std::int64_t checkedHorizon(const Parsed& parsed, const std::vector<InputRecord>& inputRecords) {
    const std::int64_t horizon = horizonOf(parsed);
    if (horizon < 0) {
        throw std::invalid_argument("--until must be non-negative");
    }
    for (const InputRecord& record : inputRecords) {
        if (record.modelTime > horizon) {
            throw std::invalid_argument(
                "--until precedes an input record; choose a horizon covering every input");
        }
    }
    return horizon;
}

// Runs to the horizon, then again after every report step that scheduled deliveries.
std::uint64_t runToHorizon(SerialLogicalScheduler& scheduler, IPublicReportRuntime* reports, LiveSystem& live,
                           std::int64_t horizon) {
    std::uint64_t commits = scheduler.runUntil(horizon);
    while (reports != nullptr && reports->deliverObservedReports(scheduler, live) != 0) {
        commits += scheduler.runUntil(horizon);
    }
    return commits;
}

// One bounded line; a warning changes neither the run's files nor its exit code.
void warn(const RunServices& services, const std::string& text) {
    if (services.warnings != nullptr) {
        *services.warnings << messageLine("quelna_system_run: warning: " + text) << std::flush;
    }
}

// A report made without some committed outputs still runs; the user learns of the loss here.
void warnAboutDroppedInputs(const IPublicReportRuntime& reports, const RunServices& services) {
    const std::uint64_t dropped = reports.droppedInputs();
    if (dropped != 0) {
        warn(services, "report input observer dropped " + std::to_string(dropped) + " committed outputs");
    }
}

EngineWarningSink declarationWarnings(const RunServices& services) {
    return [&services](std::string_view engine, std::string_view text) {
        warn(services, std::string(engine) + ": " + std::string(text));
    };
}

// Under the directory's lock, so that another run into the same directory cannot mix its files into
// this set, and no live run's temporaries are taken for a killed one's. runtime.json goes last: it is
// the set's commit record.
void publishRunFiles(const fs::path& outputDirectory, const RunSummary& summary,
                     const std::string& runtimeText, Platform::IDurableFileService& files) {
    const Platform::DirectoryLock lock = lockPublicationDirectory(outputDirectory, files);
    const std::string_view names[] = {Files::kTraceFile, Files::kOutputFile, Files::kReportFile,
                                      Files::kRuntimeFile};
    removeLeftoverTemporaries(outputDirectory, names, files);
    const ArtifactFile set[] = {{names[0], summary.traceText},
                                {names[1], summary.outputText},
                                {names[2], summary.reportText},
                                {names[3], runtimeText}};
    publishArtifactSet(outputDirectory, set, files);
}

// Objects are created in the order below and destroyed in reverse, on failure too; the public system
// stops its engines when it goes, so no engine outlives the run. `stage` names the step under way.
int runStages(const Parsed& parsed, const SystemSpec& spec, const fs::path& systemPath,
              const fs::path& outputDirectory, std::ostream& out, const RunServices& services,
              const char*& stage) {
    stage = "preparing the engines";
    const std::optional<fs::path> inputPath = inputStreamPath(parsed);
    ProductionArtifactResolver resolver(inputPath,
                                        services.engineResolvers(kRunReplayIdentity, declarationWarnings(services)));
    TensorStore store(TensorStoreConfig{std::string(kRunReplayIdentity), kStoreCapacityBytes, 1, nullptr});
    PublicSystem system(spec, fs::path(parsed.value("--artifact-manifest")), resolver);

    system.prepare();
    if (inputPath && (!resolver.inputSha256() || resolver.inputRecords().empty())) {
        throw std::invalid_argument("--input-stream produced no schedulable input records for this system");
    }
    stage = "starting the engines";
    system.start(&store);
    LiveSystem& live = system.liveSystem();

    SerialMessageBus bus(spec, &store);
    const std::uint64_t graph = graphHash(spec);
    const std::uint64_t evidenceHash = system.resolvedSystem().capabilityEvidenceHash;
    TraceRecorder trace(services.traceCapacity, kTraceOverflowClose, graph, evidenceHash,
                        std::string(kRunReplayIdentity));
    TraceCapacityWarning traceSink(trace, services.traceCapacity, services.warnings);
    SerialLogicalScheduler scheduler(spec, &bus, engineBindings(spec, live), kZeroTimeTransitionLimit,
                                     adapterBindings(spec, live), &store, &traceSink, evidenceHash,
                                     std::string(kRunReplayIdentity));
    // The run reads only the count of transitions that did not commit: a record per transition would
    // grow with model time for nothing.
    scheduler.limitCommitLog(0);
    // Destroyed before the scheduler, whose observer it is.
    const std::unique_ptr<IPublicReportRuntime> reports =
        reportRuntimeFor(spec, services, store, resolver, scheduler);

    stage = "running the system";
    const std::vector<InputRecord>& inputRecords = resolver.inputRecords();
    const std::set<std::string> roots = rootsOf(parsed, spec, !inputRecords.empty());
    scheduleRoots(roots, spec, live, scheduler);
    scheduleInputs(inputRecords, live, scheduler);
    const std::int64_t horizon = checkedHorizon(parsed, inputRecords);
    const std::uint64_t commits = runToHorizon(scheduler, reports.get(), live, horizon);
    requireComplete(scheduler, bus, trace);

    stage = "rendering the run files";
    RunSummary summary;
    summary.engines = engineRecords(spec, live);
    summary.capabilityEvidenceHash = system.resolvedSystem().capabilityEvidenceHash;
    // Nothing below asks the engines anything, and the texts that follow are the largest things a
    // run builds: they take the engines' memory rather than adding to it. The trace, too, lets its
    // events go once they are text.
    system.stop();
    summary.traceEvents = trace.eventCount();
    summary.traceText = trace.takeJsonl(false);
    summary.outputText = resolver.renderOutput();
    summary.roots.assign(roots.begin(), roots.end());
    if (inputPath) {
        summary.input =
            RunInputSummary{fs::absolute(*inputPath), inputRecords.size(), *resolver.inputSha256()};
    }
    if (reports) {
        warnAboutDroppedInputs(*reports, services);
        summary.reportText = renderReportDocument(reports->reports());
        summary.reportRecords = reports->reports().size();
    }

    summary.commits = commits;
    summary.graphHash = graph;
    summary.source = systemPath;
    summary.system = spec.name;
    summary.until = horizon;
    const std::string runtimeText = renderRunDocument(summary);
    stage = "publishing the run files";
    publishRunFiles(outputDirectory, summary, runtimeText, *services.files);
    out << runtimeText << std::flush;
    return 0;
}

}  // namespace

// What no size check foresaw still ends in one line that says where the memory ran out.
int runUserSystem(const Parsed& parsed, const SystemSpec& spec, const fs::path& systemPath,
                  const fs::path& outputDirectory, std::ostream& out, const RunServices& services) {
    const char* stage = "preparing the engines";
    try {
        return runStages(parsed, spec, systemPath, outputDirectory, out, services, stage);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(std::string("out of memory while ") + stage);
    }
}

}  // namespace Trelvik::Core::Orchestration
