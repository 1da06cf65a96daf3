#include "app/run/system_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/main/system_tool_descriptor.hpp"
#include "app/run/user_system.hpp"
#include "cli/cli_parse.hpp"
#include "declaration/system_parser.hpp"
#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/registry.hpp"
#include "orchestration/runtime_engine_factory.hpp"
#include "orchestration/encoding/sha256.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "platform/durable_file.hpp"
#include "support/null_engine.hpp"
#include "support/lock_waiter.hpp"
#include "support/scratch_directory.hpp"
#include "support/spec_builder.hpp"
#include "report_loop_system.hpp"
#include "system_files.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace fs = std::filesystem;
using Core::Testing::ScratchDirectory;
using nlohmann::json;

// Digest that runtime.json must give for report.json when the run made no reports.
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// One wire joins the two engines: what source emits at t reaches sink at t plus `delay`. The queue
// of 4 has room for all messages of kThreeRecords, so blocking plays no part.
std::string sourceSinkDeclaration(const std::string& delay = "1 ms") {
    return "quelna \"1\";\n"
           "system relay {\n"
           "  engine source using sync config \"source-v1\" {\n"
           "    output samples schema \"signal/1\" shape [3] dtype float32 clock sync;\n"
           "  }\n"
           "  engine sink using sync config \"sink-v1\" {\n"
           "    input samples schema \"signal/1\" shape [3] dtype float32 clock sync;\n"
           "  }\n"
           "  connect wire source.samples -> sink.samples delay " +
           delay +
           " queue 4 overflow block;\n"
           "}\n";
}

// `values` is pasted in as JSON text, so a test controls the exact digits, such as 1e-7, and can
// also give a width the port does not have.
std::string inputRecord(std::int64_t time, const std::string& values, const std::string& engine = "source") {
    return R"({"schema":"quelna-input-v1","engine":")" + engine + R"(","time":)" + std::to_string(time) +
           R"(,"values":)" + values + "}\n";
}

// The lone line feed leaves a blank line before the third record; it has to be skipped, and the
// stream still counts 3 records. Times are in nanoseconds, so the records are 1 ms apart.
const std::string kThreeRecords = inputRecord(0, "[0.1,0.2,0.3]") + inputRecord(1000000, "[1,-1,0.5]") +
                                  "\n" + inputRecord(2000000, "[3.14159,2.71828,1e-7]");

std::uint64_t contentHash(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return stableHash64(std::span<const std::uint8_t>(bytes));
}

// The capability evidence of a system of artifact I/O engines, written out from what the artifact I/O
// factory declares for each of them: the graph hash, then per engine in id order its identity, API
// version, kind, flag, dtype, placement and claimed evidence.
std::uint64_t artifactIoEvidenceHash(const SystemSpec& spec, const std::vector<std::string>& engineIds) {
    // The hash covers this text to the last separator, and `engineIds` is not sorted here. The
    // caller has to pass the ids in order, sink before source, although the declaration names
    // source first.
    std::string text = std::to_string(graphHash(spec)) + ";";
    for (const std::string& id : engineIds) {
        text += "E:" + id +
                ":quelna-artifact-io-v1:1:0:1;D:6;V:host;C:execute=2:ArtifactIoResolver:1:artifact-io-v1;";
    }
    return stableHash64(text);
}

// A scratch tree holding a declaration, its artifacts and an input stream; runs the command on it.
class SystemRunTest : public ::testing::Test {
protected:
    // The order of steps matters: the spec comes from parsing the written file, and the manifest
    // comes last because it holds that spec's graph hash and configuration hashes.
    void writeSystem(const std::string& declaration,
                     const std::map<std::string, std::string>& configurations) {
        systemPath = scratch.write("system.quelna", declaration);
        spec = Quelna::parseSystemFile(systemPath);
        manifestPath = Testing::writeSystemArtifacts(scratch, spec, configurations);
    }
    void writeSourceSink(const std::string& delay = "1 ms") {
        writeSystem(sourceSinkDeclaration(delay),
                    {{"source", Testing::kSourceConfiguration}, {"sink", Testing::kSinkConfiguration}});
    }

    // Builds the arguments as a user would type them and parses them with the tool's own
    // descriptor, so defaults and option rules are those of the real command line.
    Runtime::Cli::Parsed commandLine(const std::vector<std::string>& options, const fs::path& output) const {
        std::vector<std::string> arguments{
            "quelna_system_run",   "--system",     systemPath.string(), "--artifact-manifest",
            manifestPath.string(), "--output-dir", output.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        // These pointers borrow from the strings in `arguments`, so they are collected after the
        // last insert; growing that vector later could move the strings and leave the pointers
        // dangling.
        std::vector<const char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(argument.c_str());
        }
        return Runtime::Cli::parseCommandLine(Runtime::Cli::systemToolDescriptor("quelna_system_run"),
                                              static_cast<int>(argv.size()), argv.data());
    }

    // The fixture's spec is not passed on, so the system has to come from the --system file.
    // Clearing `out` first leaves just this run's echo in it, even if a test runs twice.
    int run(const std::vector<std::string>& options, const std::string& output = "out") {
        out.str("");
        return userSystem(commandLine(options, scratch / output), out);
    }

    // Hands over the fixture's spec directly, so spec, systemPath and manifestPath must describe
    // the same system. A test may therefore set a spec that has no declaration file.
    int runWith(const RunServices& services, const std::vector<std::string>& options) {
        out.str("");
        return runUserSystem(commandLine(options, scratch / "out"), spec, systemPath, scratch / "out", out,
                             services);
    }

    // The file name is fixed, so a test holds one stream at a time.
    std::string inputOption(const std::string& records) {
        return scratch.write("input.jsonl", records).string();
    }

    ScratchDirectory scratch;
    // This path, the manifest path and the spec are empty until writeSystem or the test itself
    // sets them, which has to happen before a run. Tests also read the spec to work out expected
    // hashes.
    fs::path systemPath;
    fs::path manifestPath;
    SystemSpec spec;
    std::ostringstream out;
};

TEST_F(SystemRunTest, SourceToSinkPublishesTheFourRunFilesAndEchoesRuntimeJson) {
    writeSourceSink();
    const std::string input = inputOption(kThreeRecords);
    // The last record is sent at 2000000 and arrives 1 ms later, so 3000000 is the smallest
    // horizon that covers every delivery; the horizon itself still counts.
    ASSERT_EQ(run({"--input-stream", input, "--until", "3000000"}), 0);

    const std::vector<std::vector<float>> values{
        {0.1f, 0.2f, 0.3f}, {1, -1, 0.5f}, {3.14159f, 2.71828f, 1e-7f}};
    // Values pass through float32 and are printed as doubles, so 0.1 shows as 0.10000000149011612.
    // The digits are literals here, so a change in number formatting fails the test instead of
    // changing the expectation with it.
    const std::vector<std::string> texts{"[0.10000000149011612,0.20000000298023224,0.30000001192092896]",
                                         "[1.0,-1.0,0.5]",
                                         "[3.141590118408203,2.718280076980591,1.0000000116860974e-07]"};
    std::string expectedOutput;
    for (std::size_t i = 0; i < 3; ++i) {
        // Engines get epochs in id order: sink 1, source 2.
        expectedOutput += R"({"connection":"wire","content_hash":)" + std::to_string(contentHash(values[i])) +
                          R"(,"engine":"sink","message":{"counter":)" + std::to_string(i) +
                          R"(,"epoch":2},"port":"samples","provenance":"artifact-input:source:)" +
                          std::to_string(i) +
                          R"(","run":"public-system","schema":"quelna-output-v1","time":)" +
                          std::to_string((i + 1) * 1000000) + R"(,"values":)" + texts[i] + "}\n";
    }
    const std::string output = scratch.read("out/output.jsonl");
    EXPECT_EQ(output, expectedOutput);
    EXPECT_EQ(scratch.read("out/report.json"), "");

    const std::uint64_t evidenceHash = artifactIoEvidenceHash(spec, {"sink", "source"});
    const std::string trace = scratch.read("out/trace.jsonl");
    // The trace's header: magic and version, overflow mode 1 (close), graph hash, evidence hash,
    // identity, complete, capacity 65,536 and six events, each number little-endian.
    const std::string header = R"({"schema":"quelna-trace/1","record":")"
                               "5155454c4e412d545241434501"
                               "01"
                               "049e1d873001cba6"
                               "353537d99b9ae791"
                               "0d000000"
                               "7075626c69632d73797374656d"
                               "01"
                               "0000010000000000"
                               "0600000000000000";
    // The header contains the graph hash, so changing the system that sourceSinkDeclaration
    // declares also changes these expected bytes. The rest of the trace is covered by its digest
    // in runtime.json and by the second run below.
    EXPECT_EQ(trace.substr(0, header.size()), header);
    EXPECT_EQ(trace.back(), '\n');

    const std::string runtimeText = scratch.read("out/runtime.json");
    EXPECT_EQ(out.str(), runtimeText);
    const json runtime = json::parse(runtimeText);
    EXPECT_EQ(runtime.dump() + "\n", runtimeText);  // compact, keys in ascending order, one line feed
    EXPECT_EQ(runtime.begin().key(), "capability_evidence_hash");
    // Engines appear in declaration order, source first, while epochs and the evidence hash follow
    // id order. The six commits are the three executions of each engine.
    const json expected = {
        {"capability_evidence_hash", evidenceHash},
        {"commits", 6},
        {"engines",
         {{{"executions", 3}, {"id", "source"}, {"inputs", 0}, {"outputs", 3}, {"snapshot_bytes", 32}},
          {{"executions", 3}, {"id", "sink"}, {"inputs", 3}, {"outputs", 0}, {"snapshot_bytes", 32}}}},
        {"engines_started", true},
        {"engines_stopped", true},
        {"graph_hash", graphHash(spec)},
        {"input", {{"path", input}, {"records", 3}, {"sha256", sha256(kThreeRecords)}}},
        {"output", {{"path", "output.jsonl"}, {"records", 3}, {"sha256", sha256(output)}}},
        {"reports", {{"path", "report.json"}, {"records", 0}, {"sha256", kEmptySha256}}},
        {"roots", json::array()},
        {"schema", "quelna-system-run-v1"},
        {"source", systemPath.string()},
        {"status", "scheduler-run-complete"},
        {"system", "relay"},
        {"trace", {{"path", "trace.jsonl"}, {"sha256", sha256(trace)}}},
        {"trace_events", 6},  // every committed transition: three work events and three messages
        {"until", 3000000}};
    EXPECT_EQ(runtime, expected);

    // The same input in another directory must give identical bytes, so nothing in the four files
    // may depend on the output path, the time of day or thread timing.
    ASSERT_EQ(run({"--input-stream", input, "--until", "3000000"}, "again"), 0);
    for (const char* file : {"trace.jsonl", "output.jsonl", "report.json", "runtime.json"}) {
        EXPECT_EQ(scratch.read(fs::path("again") / file), scratch.read(fs::path("out") / file)) << file;
    }
}

// The lock held here stands for another run publishing into the same directory.
TEST_F(SystemRunTest, ARunWaitsForTheOutputDirectoryUntilAnotherRunHasPublished) {
    writeSourceSink();
    const std::string input = inputOption(kThreeRecords);
    fs::create_directory(scratch / "out");
    // Taken before the thread starts, so the run cannot get to the directory first.
    std::optional<Platform::DirectoryLock> other = Platform::lockDirectory(scratch / "out");
    ASSERT_TRUE(other.has_value());

    // The value -1 means the run has not returned. An exception is turned into 99, because one
    // that escapes a std::thread ends the whole test process.
    std::atomic<int> code{-1};
    std::thread waiting([&] {
        try {
            code = run({"--input-stream", input, "--until", "3000000"});
        } catch (const std::exception&) {
            code = 99;
        }
    });
    const bool waited = Core::Testing::waitForLockWaiter(scratch / "out");
    // This must not be an ASSERT: returning early would destroy a thread that is still joinable,
    // which calls std::terminate. The test has to reach the reset and the join even when the wait
    // was not seen.
    EXPECT_TRUE(waited) << "the run never waited for the output directory";
    EXPECT_EQ(code, -1);
    // The run has to wait before it writes anything at all; a temporary file left beside the final
    // names would show up here too.
    EXPECT_TRUE(fs::is_empty(scratch / "out"));
    // Dropping the lock lets the run go on. It has to come before the join, or this thread would
    // wait for a run that waits for this lock.
    other.reset();
    waiting.join();
    EXPECT_EQ(code, 0);
    // The other thread writes `out`, so it is read only after the join.
    EXPECT_EQ(scratch.read("out/runtime.json"), out.str());
}

// The source-sink run records six trace events; a trace that keeps only five is incomplete, and the run
// fails its trace check before it publishes anything.
TEST_F(SystemRunTest, ARunWhoseTraceOutgrowsItsCapacityFailsBeforePublishing) {
    writeSourceSink();
    const std::string input = inputOption(kThreeRecords);
    RunServices services;
    // Six events in a capacity of six must pass, which shows that the limit itself is allowed and
    // that five is the first capacity to fail.
    services.traceCapacity = 6;
    ASSERT_EQ(runWith(services, {"--input-stream", input, "--until", "3000000"}), 0);
    // Kept as the reference: the failing run below targets the same directory and must leave this
    // file unchanged.
    const std::string published = scratch.read("out/runtime.json");
    services.traceCapacity = 5;
    try {
        runWith(services, {"--input-stream", input, "--until", "3000000"});
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "scheduler produced invalid causal trace");
    }
    EXPECT_EQ(scratch.read("out/runtime.json"), published);
}

TEST_F(SystemRunTest, WithoutInputOrRootsTheSourceIsTheInferredRoot) {
    writeSystem(sourceSinkDeclaration(),
                {{"source", Testing::kSourceConfiguration}, {"sink", Testing::kSinkConfiguration}});
    // A source has nothing to publish for root work, so the run fails; the file set is not touched.
    scratch.write("out/runtime.json", "older run\n");
    // No option names a root, and source is the one engine that no connection leads to. The
    // expected message speaks of work without a record, not of a missing root, which shows that
    // the inference did find an engine to schedule.
    try {
        run({});
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "artifact input work has no immutable record");
    }
    EXPECT_EQ(scratch.read("out/runtime.json"), "older run\n");
    // The older file survives and no new file appears beside it, so the directory does not mix two
    // runs.
    EXPECT_FALSE(fs::exists(scratch / "out" / "trace.jsonl"));
    EXPECT_EQ(out.str(), "");
}

// One faulty use of the source-sink system and the exact message it must end with. A case changes
// no more than the delay, the stream and the options.
struct RunFault {
    const char* name;
    std::string delay;
    std::string input;  // no stream when empty
    std::vector<std::string> options;
    std::string message;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of the struct's raw bytes.
void PrintTo(const RunFault& fault, std::ostream* out) {
    *out << fault.name;
}

// Adds the parameter to the fixture, so the cases use the same helpers as the plain tests.
class SystemRunFault : public SystemRunTest, public testing::WithParamInterface<RunFault> {};

TEST_P(SystemRunFault, FailsWithItsMessageAndPublishesNothing) {
    writeSourceSink(GetParam().delay);
    std::vector<std::string> options = GetParam().options;
    if (!GetParam().input.empty()) {
        options.push_back("--input-stream");
        // The word "empty" selects a stream of blank lines, because an empty string already means
        // that no stream is passed.
        options.push_back(inputOption(GetParam().input == "empty" ? "\n\n" : GetParam().input));
    }
    try {
        run(options);
        FAIL() << "accepted";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
    // Not even the directory may exist, so a faulty run has to stop before it creates one.
    EXPECT_FALSE(fs::exists(scratch / "out"));
    EXPECT_EQ(out.str(), "");
}

// A line feed in an engine id is printed as \x0a, which keeps the message on one line. The record
// at time 5 comes without --until and so lies past the default horizon, while the too wide record
// sits at 0 with no delay, so that the horizon cannot fail first. In the delivery case the message
// becomes visible at 1000000, one nanosecond after the horizon of 999999.
INSTANTIATE_TEST_SUITE_P(
    Run, SystemRunFault,
    testing::Values(
        RunFault{"UnknownRoot", "1 ms", "", {"--root-engine", "ghost"}, "unknown root engine: ghost"},
        RunFault{"UnknownRootWithALineFeed",
                 "1 ms",
                 "",
                 {"--root-engine", "gh\nost"},
                 "unknown root engine: gh\\x0aost"},
        RunFault{"NegativeHorizon",
                 "0 ns",
                 inputRecord(0, "[1,2,3]"),
                 {"--until", "-1"},
                 "--until must be non-negative"},
        RunFault{"HorizonBeforeAnInput",
                 "0 ns",
                 inputRecord(5, "[1,2,3]"),
                 {},
                 "--until precedes an input record; choose a horizon covering every input"},
        RunFault{"MessageVisibleAfterTheHorizon",
                 "1 ms",
                 inputRecord(0, "[1,2,3]"),
                 {"--until", "999999"},
                 "--until ended before all scheduled work and message deliveries completed"},
        RunFault{"StreamWithoutRecords",
                 "1 ms",
                 "empty",
                 {"--until", "5"},
                 "--input-stream produced no schedulable input records for this system"},
        RunFault{"RecordWiderThanThePort",
                 "0 ns",
                 inputRecord(0, "[1,2,3,4]"),
                 {},
                 "artifact input width differs from source port"}),
    [](const testing::TestParamInfo<RunFault>& info) { return std::string(info.param.name); });

TEST_F(SystemRunTest, EveryEngineBeingADestinationLeavesNoRoot) {
    // Connection ab leads to b and ba leads to a, so each engine waits for the other and neither
    // qualifies as a root. With no stream and no named root there is nothing to start from.
    writeSystem(
        "quelna \"1\";\n"
        "system ring {\n"
        "  engine a using sync config \"a\" {\n"
        "    input in schema \"signal/1\" shape [1] dtype float32 clock sync;\n"
        "    output out schema \"signal/1\" shape [1] dtype float32 clock sync;\n"
        "  }\n"
        "  engine b using sync config \"b\" {\n"
        "    input in schema \"signal/1\" shape [1] dtype float32 clock sync;\n"
        "    output out schema \"signal/1\" shape [1] dtype float32 clock sync;\n"
        "  }\n"
        "  connect ab a.out -> b.in delay 1 ms queue 1 overflow block;\n"
        "  connect ba b.out -> a.in delay 1 ms queue 1 overflow block;\n"
        "}\n",
        {{"a", Testing::kSourceConfiguration}, {"b", Testing::kSourceConfiguration}});
    try {
        run({});
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(
            error.what(),
            "system has no input records or inferable root engine; pass --input-stream or --root-engine");
    }
}

using Script = std::function<WorkResult(const WorkItem&)>;

// A JORV-kind engine supplied by a test resolver: it records every work item it is given and answers
// with its script, if any.
class RecordingEngine final : public Testing::NullEngine {
public:
    // The log is held by reference and belongs to the test, so it must outlive the engine.
    RecordingEngine(EngineDescriptor descriptor, const EngineSpec& spec, std::vector<WorkItem>& log, Script script)
        : NullEngine(std::move(descriptor), spec.ports), log_(log), script_(std::move(script)) {}
    WorkResult processWork(const WorkItem& item) override {
        // Without a script the item is logged, and the empty result publishes nothing and asks for
        // no wake-up. With a script the item goes to the script alone and the log stays untouched.
        if (!script_) {
            log_.push_back(item);
            return {};
        }
        return script_(item);
    }
    // A fixed size of two bytes, which a test finds again as snapshot_bytes in runtime.json.
    std::vector<std::uint8_t> snapshot() const override { return {1, 2}; }

private:
    std::vector<WorkItem>& log_;
    Script script_;
};

// Engines made by one factory share its log, so the work of several engines ends up in one list in
// the order it was executed.
class RecordingFactory final : public IEngineFactory {
public:
    explicit RecordingFactory(std::vector<WorkItem>& log, EngineKind kind = EngineKind::Jorv,
                              Script script = {})
        : log_(log), script_(std::move(script)) {
        // The numeric kind is part of the identity, so a JORV and a transformer factory registered
        // for the same run have different identities.
        descriptor_.identity = "recording-" + std::to_string(static_cast<int>(kind));
        descriptor_.semanticApiVersion = 1;
        descriptor_.kind = kind;
    }
    EngineDescriptor descriptor() const override { return descriptor_; }
    ProbeEvidence probeCapability(std::string_view) const override { return {3, "test", 1, "unsupported"}; }
    std::unique_ptr<IEngine> create(const EngineSpec& spec, TensorStore* const&) override {
        // The engine gets its own copy of the script but a reference to the shared log.
        return std::make_unique<RecordingEngine>(descriptor_, spec, log_, script_);
    }

private:
    EngineDescriptor descriptor_;
    std::vector<WorkItem>& log_;
    Script script_;
};

// Registers the factory it makes; serves either slot of EngineKindResolvers.
class KindTestResolver final : public ITransformerArtifactResolver {
public:
    explicit KindTestResolver(std::function<std::shared_ptr<IEngineFactory>(const SystemSpec&)> make)
        : make_(std::move(make)) {}
    void registerFactories(const SystemSpec& spec, const VerifiedSystemArtifacts&,
                           Registry& registry) override {
        // The factory is made here and not in the constructor, because it may depend on the spec,
        // which is first known at registration. The verified artifacts are not read.
        registry.registerEngineFactory(make_(spec));
    }
    // The transformer interface requires this method; the answer is fixed and depends on neither
    // the contract nor the inputs.
    std::string generateTransformerReport(const Id<EngineTag>&, const ReportContractSpec&,
                                          std::span<const CommittedReportInput>) override {
        return "yes";
    }

private:
    std::function<std::shared_ptr<IEngineFactory>(const SystemSpec&)> make_;
};

// Starts from the usual resolvers and replaces the jorv slot alone, so artifact I/O and
// transformer engines keep their normal handling. `make` receives the spec and the run's identity.
RunServices servicesWithJorv(
    std::function<std::shared_ptr<IEngineFactory>(const SystemSpec&, std::string_view)> make) {
    RunServices services;
    services.engineResolvers = [make](std::string_view identity) {
        EngineKindResolvers resolvers = buildEngineKindResolvers(identity);
        // The identity arrives as a view, but the inner lambda runs later, at registration, when
        // the viewed text may be gone. It therefore captures its own copy.
        const std::string kept(identity);
        resolvers.jorv = std::make_unique<KindTestResolver>(
            [make, kept](const SystemSpec& spec) { return make(spec, kept); });
        return resolvers;
    };
    return services;
}

TEST_F(SystemRunTest, NamedRootsAreScheduledOnceEachInIdOrderAndTraced) {
    writeSystem(
        "quelna \"1\";\n"
        "system roots {\n"
        "  engine a using jorv config \"a\" { output out schema \"signal/1\" shape [1] dtype float32 clock "
        "jorv; }\n"
        "  engine b using jorv config \"b\" { output out schema \"signal/1\" shape [1] dtype float32 clock "
        "jorv; }\n"
        "}\n",
        {});
    std::vector<WorkItem> log;
    const RunServices services = servicesWithJorv(
        [&log](const SystemSpec&, std::string_view) { return std::make_shared<RecordingFactory>(log); });
    ASSERT_EQ(runWith(services, {"--root-engine", "b", "--root-engine", "a", "--root-engine", "b"}), 0);

    // Three options give two items: the repeated b counts once, and a comes first although b was
    // named first. Ordinals follow that sorted order, 0 for a and 1 for b.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].engineId, "a");
    EXPECT_EQ(log[0].label, "public-root:a");
    EXPECT_EQ(log[0].ordinal, 0u);
    EXPECT_EQ(log[1].label, "public-root:b");
    EXPECT_EQ(log[1].ordinal, 1u);
    const json runtime = json::parse(scratch.read("out/runtime.json"));
    EXPECT_EQ(runtime["roots"], json::array({"a", "b"}));
    EXPECT_EQ(runtime["trace_events"], 2);  // work events without publications carry the run's identity
    EXPECT_EQ(runtime["input"], nullptr);
    EXPECT_EQ(runtime["engines"][0]["snapshot_bytes"], 2);
}

TEST_F(SystemRunTest, MoreThan65536TraceEventsFailTheRun) {
    writeSystem(
        "quelna \"1\";\n"
        "system ticking {\n"
        "  engine clock using jorv config \"c\" { output out schema \"signal/1\" shape [1] dtype float32 "
        "clock jorv; }\n"
        "}\n",
        {});
    // The root at 0 and a wake-up every nanosecond up to 65536: 65537 work events, every one committed.
    const Script tick = [](const WorkItem& item) {
        WorkResult result;
        // The item at 65535 asks for the last wake-up, at 65536, and that one asks for none. The
        // work thus ends by itself within the horizon, which leaves the size of the trace as the
        // one thing to fail.
        if (item.modelTime < 65536) {
            result.wakeups.push_back({item.modelTime + 1, 0, "tick"});
        }
        return result;
    };
    std::vector<WorkItem> log;
    const RunServices services = servicesWithJorv([&log, tick](const SystemSpec&, std::string_view) {
        return std::make_shared<RecordingFactory>(log, EngineKind::Jorv, tick);
    });
    try {
        // No traceCapacity is set, so the default of 65536 applies and the 65537 events exceed it
        // by one.
        runWith(services, {"--until", "65536"});
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "scheduler produced invalid causal trace");
    }
    EXPECT_FALSE(fs::exists(scratch / "out"));
}

TEST_F(SystemRunTest, ARefusedTransitionMakesTheRunIncomplete) {
    writeSystem(
        "quelna \"1\";\n"
        "system refusing {\n"
        "  engine rogue using jorv config \"r\" { output out schema \"signal/1\" shape [1] dtype float32 "
        "clock jorv; }\n"
        "}\n",
        {});
    const Script foreign = [](const WorkItem&) {
        WorkResult result;
        // Nothing in the declaration is called "undeclared", so the scheduler refuses this
        // transition. The engine itself throws nothing; the run has to notice the refusal and fail
        // instead of publishing a partial result.
        result.publications.push_back(
            {"undeclared", std::nullopt, "rogue", "public-system", PayloadHandle{}});
        return result;
    };
    std::vector<WorkItem> log;
    const RunServices services = servicesWithJorv([&log, foreign](const SystemSpec&, std::string_view) {
        return std::make_shared<RecordingFactory>(log, EngineKind::Jorv, foreign);
    });
    try {
        runWith(services, {});
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "scheduler rejected or failed work; run is incomplete");
    }
    EXPECT_FALSE(fs::exists(scratch / "out"));
}

// A runtime whose one output holds its current time in every element.
class ClockRuntime final : public Runtime::IRuntime {
public:
    // The clock is the whole state of this runtime, so the time of the last advance is what
    // readOutput returns.
    void advance(std::int64_t runtimeTime) override {
        clock_.modelTime = runtimeTime;
        ++clock_.advanceCount;
    }
    void writeInput(const std::string&, std::span<const float>, std::int64_t) override {}
    void readOutput(const std::string&, std::span<float> values) override {
        for (float& value : values) {
            value = static_cast<float>(clock_.modelTime);
        }
    }
    std::vector<std::uint8_t> snapshot() const override {
        // Copies the struct's raw bytes, which needs RuntimeClock to stay trivially copyable.
        // restore reads the same number of bytes and expects a buffer at least that long.
        std::vector<std::uint8_t> bytes(sizeof clock_);
        std::memcpy(bytes.data(), &clock_, sizeof clock_);
        return bytes;
    }
    void restore(std::span<const std::uint8_t> bytes) override {
        std::memcpy(&clock_, bytes.data(), sizeof clock_);
    }
    std::uint64_t capabilities() const override { return 0; }
    const Runtime::RuntimeClock& clock() const override { return clock_; }

private:
    Runtime::RuntimeClock clock_;
};

TEST_F(SystemRunTest, RuntimeEnginesPublishUnderTheRunIdentitySoTheirTransitionsAreTraced) {
    writeSystem(
        "quelna \"1\";\n"
        "system cortex_sink {\n"
        "  engine cortex using jorv config \"c\" { output state schema \"signal/1\" shape [2] dtype float32 "
        "clock sync; }\n"
        "  engine sink using sync config \"s\" { input state schema \"signal/1\" shape [2] dtype float32 "
        "clock sync; }\n"
        "  connect wire cortex.state -> sink.state delay 2 ns queue 1 overflow block;\n"
        "}\n",
        {{"sink", Testing::kSinkConfiguration}});
    const RunServices services = servicesWithJorv([](const SystemSpec&, std::string_view identity) {
        RuntimeMapping mapping;
        // The last name is the declared connection that the output leaves on; it must match the
        // declaration above.
        mapping.outputs.push_back({"state", "state", "wire"});
        // The identity received from the run is passed on as the last argument, so the engine's
        // messages carry "public-system". The trace count at the end of this test relies on that.
        return std::make_shared<RuntimeEngineFactory>(
            EngineKind::Jorv, "clock-runtime",
            std::map<Id<EngineTag>, RuntimeMapping>{{Id<EngineTag>("cortex"), mapping}},
            [](const EngineSpec&) { return std::make_unique<ClockRuntime>(); },
            std::map<std::string, ProbeEvidence>{}, std::string(identity));
    });
    // The root's work at 0 plus the delay of 2 ns gives a delivery at 2, just within the horizon.
    // The cortex reads its clock when it works, at 0, so the message with time 2 carries the
    // values 0.0.
    ASSERT_EQ(runWith(services, {"--until", "2"}), 0);

    const std::string output = scratch.read("out/output.jsonl");
    EXPECT_NE(
        output.find(
            R"("provenance":"engine:cortex:c","run":"public-system","schema":"quelna-output-v1","time":2,"values":[0.0,0.0]})"),
        std::string::npos)
        << output;
    const json runtime = json::parse(scratch.read("out/runtime.json"));
    EXPECT_EQ(runtime["roots"], json::array({"cortex"}));
    // One execution of each engine: the cortex as root, then the sink on its message.
    EXPECT_EQ(runtime["commits"], 2);
    EXPECT_EQ(runtime["trace_events"], 2);  // the root's work event and its message
}

TEST_F(SystemRunTest, ReportContractsNeedTheReportRuntimeBuilder) {
    // This spec is built in memory and not written to disk. runWith passes it on directly, and
    // systemPath merely gives it a name.
    spec = Testing::SpecBuilder::reportLoop().build();
    systemPath = scratch / "report.quelna";
    manifestPath = Testing::writeSystemArtifacts(scratch, spec, {});
    std::vector<WorkItem> log;
    RunServices services = servicesWithJorv(
        [&log](const SystemSpec&, std::string_view) { return std::make_shared<RecordingFactory>(log); });
    // The current function is copied out before the member is replaced. Calling
    // services.engineResolvers from inside the new function would make it call itself without end.
    const auto jorvOnly = services.engineResolvers;
    services.engineResolvers = [&log, jorvOnly](std::string_view identity) {
        EngineKindResolvers resolvers = jorvOnly(identity);
        resolvers.transformer = std::make_unique<KindTestResolver>([&log](const SystemSpec&) {
            return std::make_shared<RecordingFactory>(log, EngineKind::Transformer);
        });
        return resolvers;
    };
    services.reportRuntime = nullptr;
    try {
        runWith(services, {"--root-engine", "cortex"});
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(),
                     "report contract 'summary' needs the report runtime, which this build cannot run");
    }
    // An empty log shows that the contract is refused before any engine has worked, not when a
    // first report falls due.
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(fs::exists(scratch / "out"));
}

// The JORV stand-in of the report loop: its state holds the last advice it was given, repeated over
// the state's width (zeros before any), so only the feedback changes it.
class AdvisedRuntime final : public Runtime::IRuntime {
public:
    void advance(std::int64_t runtimeTime) override {
        clock_.modelTime = runtimeTime;
        ++clock_.advanceCount;
    }
    void writeInput(const std::string& input, std::span<const float> values, std::int64_t) override {
        // Stimuli are accepted and dropped, so the states after two stimuli are equal, which is
        // what makes the first report fully stable. New advice replaces the old as a whole, width
        // included.
        if (input == "advice") {
            advice_.assign(values.begin(), values.end());
        }
    }
    void readOutput(const std::string&, std::span<float> values) override {
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The modulo fits advice of one width to a state of another: two values a and b fill a
            // state of five as a, b, a, b, a. The check for empty advice also keeps the modulo
            // from dividing by zero.
            values[i] = advice_.empty() ? 0.0F : advice_[i % advice_.size()];
        }
    }
    std::vector<std::uint8_t> snapshot() const override {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(advice_.data());
        // The size varies: zero bytes before any advice, then one float for each advice value.
        return {bytes, bytes + advice_.size() * sizeof(float)};
    }
    void restore(std::span<const std::uint8_t> bytes) override {
        // The width follows from the byte count, so zero bytes restore the condition before any
        // advice. The check then skips memcpy, which may not be given null pointers even for a
        // length of 0.
        advice_.assign(bytes.size() / sizeof(float), 0.0F);
        if (!advice_.empty()) {
            std::memcpy(advice_.data(), bytes.data(), advice_.size() * sizeof(float));
        }
    }
    std::uint64_t capabilities() const override { return 0; }
    const Runtime::RuntimeClock& clock() const override { return clock_; }

private:
    Runtime::RuntimeClock clock_;
    std::vector<float> advice_;
};

// The production resolvers, but the cortex runs an AdvisedRuntime.
RunServices reportLoopServices() {
    return servicesWithJorv([](const SystemSpec&, std::string_view identity) {
        RuntimeMapping mapping;
        // AdvisedRuntime tells its inputs apart by name, so "advice" must stay spelled as it is in
        // writeInput; under another name the feedback would be dropped without an error.
        mapping.inputs = {{"stimulus", "stimulus"}, {"advice", "advice"}};
        mapping.outputs.push_back({"state", "state", "observe"});
        return std::make_shared<RuntimeEngineFactory>(
            EngineKind::Jorv, "advised-runtime",
            std::map<Id<EngineTag>, RuntimeMapping>{{Id<EngineTag>("cortex"), mapping}},
            [](const EngineSpec&) { return std::make_unique<AdvisedRuntime>(); },
            std::map<std::string, ProbeEvidence>{}, std::string(identity));
    });
}

class ReportLoopRunTest : public SystemRunTest {
protected:
    // Follows the same order as writeSystem but calls writeArtifactFiles, since an engine of this
    // loop can need several components and writeSystemArtifacts gives each engine a single
    // configuration.
    void SetUp() override {
        systemPath = scratch.write("system.quelna", Testing::reportLoopSystemText());
        spec = Quelna::parseSystemFile(systemPath);
        manifestPath = Testing::writeArtifactFiles(scratch, spec, Testing::reportLoopComponents());
        // The two stimuli differ, so equal states at 0 and 1 cannot come from equal input.
        input = inputOption(inputRecord(0, "[1,2,3,4]") + inputRecord(1, "[4,3,2,1]"));
    }

    std::string input;
};

TEST_F(ReportLoopRunTest, AReportReturnsIntoTheJorvInputAndTheChangedStateEndsTheLoop) {
    // The report is delivered at 1 and its advice arrives at 2 with the default delay of 1 ns. The
    // uncertain report that follows sends nothing back, so the loop ends well before the horizon
    // of 10.
    ASSERT_EQ(runWith(reportLoopServices(), {"--input-stream", input, "--until", "10"}), 0);
    const std::string reportText = scratch.read("out/report.json");
    const json reports = json::parse(reportText);
    // Stops the test on a mismatch, because the checks below index both entries.
    ASSERT_EQ(reports.size(), 2U) << reportText;
    // The two equal states before any feedback: a delivered, fully stable report.
    EXPECT_EQ(reports[0]["contract"], "summary");
    EXPECT_EQ(reports[0]["state"], 1);
    EXPECT_NE(reports[0]["label"], "unsure");
    EXPECT_EQ(reports[0]["stability"], 1.0);
    EXPECT_EQ(reports[0]["source_state_time"], 1);
    EXPECT_EQ(reports[0]["scheduled_at"], 1);
    // The feedback changed the state: nothing is stable, so the report is uncertain and delivers nothing.
    EXPECT_EQ(reports[1]["state"], 0);
    EXPECT_EQ(reports[1]["label"], "unsure");
    EXPECT_EQ(reports[1]["stability"], 0.0);
    // Time 2 is when the advice arrives, 1 ns after the delivery at 1, so this report judges the
    // first state that the feedback has changed.
    EXPECT_EQ(reports[1]["source_state_time"], 2);

    const json runtime = json::parse(scratch.read("out/runtime.json"));
    EXPECT_EQ(runtime["reports"]["records"], 2);
    EXPECT_EQ(runtime["reports"]["sha256"], sha256(reportText));
    // The delivery's work and its advice message are in the causally checked trace (its record is
    // hexadecimal), and the cortex's work on that advice follows.
    const std::string trace = scratch.read("out/trace.jsonl");
    const auto hex = [](const std::string& text) {
        return toLowerHex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    };
    const std::size_t delivery = trace.find(hex("public-report:summary-"));
    ASSERT_NE(delivery, std::string::npos);
    // Each search starts at the previous hit, so the checks prove the order of delivery, advice
    // and cortex work, not just that all three are present.
    const std::size_t advice = trace.find(hex("advice/1"), delivery);
    ASSERT_NE(advice, std::string::npos);
    EXPECT_NE(trace.find(hex("cortex-v1"), advice), std::string::npos);
    EXPECT_EQ(runtime["engines"][1]["executions"], 3);  // two stimuli and the advice

    const std::vector<std::string> files{"trace.jsonl", "output.jsonl", "report.json", "runtime.json"};
    // The contents are saved first because the second run writes into the same directory. Equal
    // bytes mean that the narrator's generated label and the timing of the feedback are repeatable
    // as well.
    std::map<std::string, std::string> first;
    for (const std::string& file : files) {
        first[file] = scratch.read("out/" + file);
    }
    ASSERT_EQ(runWith(reportLoopServices(), {"--input-stream", input, "--until", "10"}), 0);
    for (const std::string& file : files) {
        EXPECT_EQ(scratch.read("out/" + file), first[file]) << file;
    }
}

TEST_F(ReportLoopRunTest, DroppedReportInputsAreAWarningThatChangesNoFile) {
    RunServices services = reportLoopServices();
    // Calls the public builder with 1 as its last argument. The baseline state then gets through
    // and the next output is dropped, so there is no second state to compare with it and no report
    // is made.
    services.reportRuntime = [](const SystemSpec& system, TensorStore* store, BoundedReportGenerator generator) {
        return buildPublicReportRuntime(system, store, std::move(generator), 1);
    };
    std::ostringstream warnings;
    // The services keep a pointer to this stream, so it must live until the run is over.
    services.warnings = &warnings;
    // The result is still 0: dropped outputs are announced, not treated as a failure.
    ASSERT_EQ(runWith(services, {"--input-stream", input, "--until", "10"}), 0);
    EXPECT_EQ(warnings.str(), "quelna_system_run: warning: report input observer dropped 1 committed outputs\n");
    EXPECT_EQ(scratch.read("out/report.json"), "");  // only the baseline was seen
    EXPECT_EQ(json::parse(scratch.read("out/runtime.json"))["reports"]["records"], 0);

    // The same run with the usual builder must print nothing, which ties the warning above to the
    // lowered limit.
    std::ostringstream none;
    RunServices quiet = reportLoopServices();
    quiet.warnings = &none;
    ASSERT_EQ(runWith(quiet, {"--input-stream", input, "--until", "10"}), 0);
    EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
