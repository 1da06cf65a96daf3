/*
 * Tests how engine factories get registered for a system from in-memory artifacts and an optional
 * stream of input records. The first half drives ArtifactIoResolver on a source wired to a sink:
 * valid input registers a factory the Registry can resolve, while each row of a fault table must
 * fail and leave the registry without one. The second half puts ProductionArtifactResolver over
 * recording resolvers, then over those of the build, to fix the order in which engine kinds are
 * asked.
 */
#include "app/io_engine/artifact_io_resolver.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/run/production_artifact_resolver.hpp"
#include "app/manifest/system_artifacts.hpp"
#include "orchestration/registry.hpp"
#include "orchestration/encoding/sha256.hpp"
#include "support/scratch_directory.hpp"
#include "support/spec_builder.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::ScratchDirectory;
using Testing::SpecBuilder;

constexpr const char* kSourceConfig = R"({"schema":"quelna-artifact-io-engine-v1","mode":"source"})";
constexpr const char* kSinkConfig =
    R"({"schema":"quelna-artifact-io-engine-v1","mode":"sink","note":"extra keys pass"})";

// Digest and bytes both come from text, so they agree as they would after verification. The path
// is a label made of the first four bytes, and no such file is created.
VerifiedArtifact artifact(std::string role, const std::string& text) {
    return {std::move(role), "/artifacts/" + text.substr(0, 4), sha256(text),
            Platform::FileBytes(text.begin(), text.end())};
}

VerifiedEngineArtifacts configured(std::string id, const std::string& configuration) {
    return {std::move(id), "cfg", {artifact("configuration", configuration)}};
}

// src (output [1], plus an input port that a source ignores) -> out (input [1]).
SpecBuilder sourceSink() {
    SpecBuilder builder;
    // Port calls apply to the engine named last. feedback becomes src's ports[0] and samples its
    // ports[1], and the engines are src, then out; the fault table reaches them by these
    // positions.
    builder.engine("src").input("feedback").output("samples").engine("out").input("samples");
    builder.connect("wire", {"src", "samples"}, {"out", "samples"});
    return builder;
}

VerifiedSystemArtifacts sourceSinkArtifacts(const std::string& sourceConfig = kSourceConfig,
                                            const std::string& sinkConfig = kSinkConfig) {
    return {"/artifacts/manifest.json", {configured("src", sourceConfig), configured("out", sinkConfig)}};
}

// Gives one line without its newline: engine src and time 4 become
// {"schema":"quelna-input-v1","engine":"src","time":4,"values":[1.5]}. The single value fits a
// port of shape [1].
std::string record(const std::string& engine, int time) {
    return R"({"schema":"quelna-input-v1","engine":")" + engine + R"(","time":)" + std::to_string(time) +
           R"(,"values":[1.5]})";
}

TEST(ArtifactIoResolver, ReadsDefinitionsAndTheStreamThenRegistersOneFactory) {
    ScratchDirectory scratch;
    // Out of time order and with a blank line between, so the expectations below can tell stream
    // order from sorted order and record numbers from line numbers.
    const std::string stream = record("src", 4) + "\n\n" + record("src", 2) + "\n";
    ArtifactIoResolver resolver(scratch.write("in.jsonl", stream));
    Registry registry;
    const SystemSpec spec = sourceSink().build();
    resolver.registerFactories(spec, sourceSinkArtifacts(), registry);

    // The digest covers the raw text, blank line included, not the parsed records.
    EXPECT_EQ(resolver.inputSha256(), sha256(stream));
    EXPECT_EQ(resolver.inputRecords(), (std::vector<InputRecord>{{"src", 4, 0}, {"src", 2, 1}}));
    const ResolvedSystem resolved = registry.resolve(spec);
    ASSERT_EQ(resolved.engines.size(), 2u);
    EXPECT_EQ(resolved.engines[0].descriptor.identity, "quelna-artifact-io-v1");
    EXPECT_EQ(resolver.renderArtifactOutput(), "");
}

TEST(ArtifactIoResolver, SystemWithoutSyncEnginesReadsNoStreamAndRegistersNothing) {
    SpecBuilder builder;
    builder.engine("cortex", EngineKind::Jorv).output("state");
    // Opening this path would fail, so success below shows that the stream is left alone when no
    // sync engine is declared.
    ArtifactIoResolver resolver(std::filesystem::path("/no/such/stream.jsonl"));
    Registry registry;
    EXPECT_NO_THROW(resolver.registerFactories(builder.build(), {"/m.json", {}}, registry));
    EXPECT_EQ(resolver.inputSha256(), std::nullopt);
    EXPECT_TRUE(resolver.inputRecords().empty());
    try {
        registry.resolve(builder.build());
        FAIL() << "resolved without a factory";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "missing engine factory for 'cortex'");
    }
}

// One broken input. change may alter the spec, the artifacts or the stream text before the
// resolver sees them; the message is compared alone, without the exception type.
struct PrepareFault {
    const char* name;
    std::function<void(SpecBuilder&, VerifiedSystemArtifacts&, std::string& stream)> change;
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// object's raw bytes.
void PrintTo(const PrepareFault& fault, std::ostream* out) {
    *out << fault.name;
}

class ArtifactIoResolverFault : public testing::TestWithParam<PrepareFault> {};

TEST_P(ArtifactIoResolverFault, FailsBeforeRegisteringAnything) {
    ScratchDirectory scratch;
    SpecBuilder builder = sourceSink();
    VerifiedSystemArtifacts artifacts = sourceSinkArtifacts();
    std::string stream = record("src", 1) + "\n";
    // Has to come before the stream is written and the spec is built, or the fault would not reach
    // the resolver.
    GetParam().change(builder, artifacts, stream);

    ArtifactIoResolver resolver(scratch.write("in.jsonl", stream));
    Registry registry;
    try {
        resolver.registerFactories(builder.build(), artifacts, registry);
        FAIL() << "accepted";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
    EXPECT_THROW(registry.resolve(builder.build()), std::invalid_argument);  // no sync factory
}

INSTANTIATE_TEST_SUITE_P(
    Prepare, ArtifactIoResolverFault,
    testing::Values(
        PrepareFault{"ModeSpelledWrong",
                     [](SpecBuilder&, VerifiedSystemArtifacts& a, std::string&) {
                         a = sourceSinkArtifacts(
                             R"({"schema":"quelna-artifact-io-engine-v1","mode":"Source"})");
                     },
                     "artifact I/O mode must be source or sink"},
        PrepareFault{"SchemaDiffers",
                     [](SpecBuilder&, VerifiedSystemArtifacts& a, std::string&) {
                         a = sourceSinkArtifacts(
                             kSourceConfig, R"({"schema":"quelna-artifact-io-engine-v2","mode":"sink"})");
                     },
                     "unsupported sync engine artifact schema"},
        PrepareFault{"ConfigurationNotJsonIsEchoedEscaped",
                     [](SpecBuilder&, VerifiedSystemArtifacts& a, std::string&) {
                         // The first byte cannot begin JSON and is not printable ASCII; the
                         // message must carry it as the four characters \xff rather than raw.
                         a = sourceSinkArtifacts("\xff\xfe{}");
                     },
                     "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
                     "parsing value - invalid literal; last read: '\\xff'"},
        PrepareFault{"NoBinding",
                     [](SpecBuilder&, VerifiedSystemArtifacts& a, std::string&) { a.engines.pop_back(); },
                     "verified artifact I/O binding is missing"},
        PrepareFault{"NoConfigurationRole",
                     [](SpecBuilder&, VerifiedSystemArtifacts& a, std::string&) {
                         a.engines[0].artifacts[0].role = "weights";
                     },
                     "artifact I/O engine is missing component role 'configuration'"},
        PrepareFault{"TwoOutputPorts",
                     [](SpecBuilder& b, VerifiedSystemArtifacts&, std::string&) {
                         // Doubles samples, so src has two outputs. feedback does not count
                         // towards the limit, being an input on a source.
                         b.spec().engines[0].ports.push_back(b.spec().engines[0].ports[1]);
                     },
                     "artifact I/O engine requires exactly one active port"},
        PrepareFault{"SinkWithoutInput",
                     [](SpecBuilder& b, VerifiedSystemArtifacts&, std::string&) {
                         // Turns the sink's only port around, leaving no input. None and too many
                         // have separate messages.
                         b.spec().engines[1].ports[0].direction = PortDirection::Output;
                     },
                     "artifact I/O engine has no active port"},
        PrepareFault{
            "NoOutgoingConnection",
            [](SpecBuilder& b, VerifiedSystemArtifacts&, std::string&) { b.spec().connections.clear(); },
            "artifact source requires exactly one outgoing connection"},
        PrepareFault{"TwoOutgoingConnections",
                     [](SpecBuilder& b, VerifiedSystemArtifacts&, std::string&) {
                         b.connect("wire2", {"src", "samples"}, {"out", "samples"});
                     },
                     "artifact source requires exactly one outgoing connection"},
        PrepareFault{"RecordForASink",
                     [](SpecBuilder&, VerifiedSystemArtifacts&, std::string& s) { s += record("out", 1); },
                     "input artifact targets a non-source engine"},
        PrepareFault{"RecordForAnUndeclaredEngine",
                     [](SpecBuilder&, VerifiedSystemArtifacts&, std::string& s) { s += record("ghost", 1); },
                     "input artifact targets a non-source engine"},
        PrepareFault{"RecordTimeOutOfRange",
                     [](SpecBuilder&, VerifiedSystemArtifacts&, std::string& s) {
                         s += "\n"
                              R"({"schema":"quelna-input-v1","engine":"src","time":1e19,"values":[1]})";
                     },
                     "input artifact line 3: time does not fit a signed 64-bit nanosecond count"}),
    [](const testing::TestParamInfo<PrepareFault>& info) { return std::string(info.param.name); });

TEST(ArtifactIoResolver, UnreadableStreamIsARuntimeError) {
    ScratchDirectory scratch;
    Registry registry;
    ArtifactIoResolver missing(scratch / "missing.jsonl");
    try {
        // Spec and artifacts are valid here, which leaves the missing file as the cause. Only
        // runtime_error is caught, so an invalid_argument would escape and fail the test.
        missing.registerFactories(sourceSink().build(), sourceSinkArtifacts(), registry);
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "cannot open input artifact");
    }
}

ReportContractSpec summaryContract() {
    ReportContractSpec contract;
    contract.id = "summary";
    return contract;
}

// Records the order in which the kind resolvers are asked.
class RecordingResolver final : public ITransformerArtifactResolver {
public:
    // Keeps a reference to the list so that two resolvers can write to one; the list must outlive
    // them both.
    RecordingResolver(std::vector<std::string>& calls, std::string name)
        : calls_(calls), name_(std::move(name)) {}
    void registerFactories(const SystemSpec&, const VerifiedSystemArtifacts&, Registry&) override {
        calls_.push_back(name_);
    }
    // Packs its arguments into the result, so a test can see what was passed through: engine
    // narrator, contract summary and no inputs give narrator/summary/0.
    std::string generateTransformerReport(const Id<EngineTag>& engine, const ReportContractSpec& contract,
                                          std::span<const CommittedReportInput> inputs) override {
        return engine.value() + "/" + contract.id + "/" + std::to_string(inputs.size());
    }

private:
    std::vector<std::string>& calls_;
    std::string name_;
};

TEST(ProductionArtifactResolver, AsksArtifactIoThenJorvThenTransformerAndStopsAtTheFirstFailure) {
    std::vector<std::string> calls;
    // Makes a new pair for each resolver under test, because the unique_ptrs are handed over with
    // it.
    const auto kinds = [&calls] {
        return EngineKindResolvers{std::make_unique<RecordingResolver>(calls, "jorv"),
                                   std::make_unique<RecordingResolver>(calls, "transformer")};
    };
    Registry registry;
    ProductionArtifactResolver resolver(std::nullopt, kinds());
    resolver.registerFactories(sourceSink().build(), sourceSinkArtifacts(), registry);
    // Artifact I/O leaves no entry as it is not a recorder; its place at the front is shown by the
    // failing case below.
    EXPECT_EQ(calls, (std::vector<std::string>{"jorv", "transformer"}));
    EXPECT_EQ(resolver.generateTransformerReport(Id<EngineTag>("narrator"), summaryContract(), {}),
              "narrator/summary/0");

    calls.clear();
    Registry other;
    ProductionArtifactResolver failing(std::nullopt, kinds());
    // The configuration {} has no schema, so artifact I/O fails, and the empty list afterwards
    // shows that neither later resolver was reached.
    EXPECT_THROW(failing.registerFactories(sourceSink().build(), sourceSinkArtifacts("{}"), other),
                 std::invalid_argument);
    EXPECT_TRUE(calls.empty());
}

TEST(ProductionArtifactResolver, JorvAndTransformerEnginesNeedTheirArtifacts) {
    SpecBuilder builder = sourceSink();
    // These land at engines[2] and engines[3], and neither gets a binding, so both kinds would
    // fail. The JORV message comes first because that kind is asked first.
    builder.engine("cortex", EngineKind::Jorv)
        .input("in")
        .engine("narrator", EngineKind::Transformer)
        .input("in");
    VerifiedSystemArtifacts artifacts = sourceSinkArtifacts();
    Registry registry;
    ProductionArtifactResolver resolver(std::nullopt, buildEngineKindResolvers("public-system"));
    try {
        resolver.registerFactories(builder.build(), artifacts, registry);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "verified JORV artifact binding is missing");
    }
    // Index 2 is cortex. Without it the JORV step has nothing to miss, and the transformer's own
    // check is reached with the same artifacts.
    builder.spec().engines.erase(builder.spec().engines.begin() + 2);
    Registry second;
    ProductionArtifactResolver again(std::nullopt, buildEngineKindResolvers("public-system"));
    try {
        again.registerFactories(builder.build(), artifacts, second);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        // This build runs transformer engines: the one declared here lacks its artifacts.
        EXPECT_STREQ(error.what(), "verified transformer artifact binding is missing");
    }
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
