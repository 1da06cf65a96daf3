/*
 * Checks how the input stream path is taken from parsed options, and how a dry run verifies
 * artifacts and publishes its result. The fixture writes a two-engine declaration, two
 * configuration files and a manifest with their hashes, then moves the process into that scratch
 * tree so relative paths resolve. Dry-run tests pass through the command-line parser into
 * userSystem, then inspect the preflight file and the output stream. The command works from the
 * files, so a test that edits the manifest in memory must write it back before running.
 */
#include "app/run/user_system.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/main/system_tool_descriptor.hpp"
#include "cli/cli_parse.hpp"
#include "declaration/system_parser.hpp"
#include "orchestration/canonical_ir.hpp"
#include "orchestration/encoding/sha256.hpp"
#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace fs = std::filesystem;
using Runtime::Cli::Parsed;
using Testing::ScratchDirectory;

Parsed commandLine(Parsed::Entries entries) {
    return Parsed(std::move(entries));
}

TEST(InputStreamPath, IsTheOptionValueUnchangedOrNothing) {
    EXPECT_EQ(inputStreamPath(commandLine({{"--system", {"s.quelna"}}})), std::nullopt);
    // A normalised path would be just "records.jsonl", so the ".." segment shows that the value is
    // passed on as typed.
    EXPECT_EQ(inputStreamPath(commandLine({{"--input-stream", {"in/../records.jsonl"}}})),
              fs::path("in/../records.jsonl"));
    // Two values for the option throw instead of one being picked silently.
    EXPECT_THROW(inputStreamPath(commandLine({{"--input-stream", {"a.jsonl", "b.jsonl"}}})),
                 std::logic_error);
}

// Only the system name varies, so two declarations with different graph hashes differ in nothing
// else.
std::string declaration(const std::string& systemName) {
    return "quelna \"1\";\n"
           "system " +
           systemName +
           " {\n"
           "  engine source using sync config \"cfg-source\" {\n"
           "    output out schema \"signal/1\" shape [4] dtype float32 clock sync;\n"
           "  }\n"
           "  engine sink using sync config \"cfg-sink\" {\n"
           "    input in schema \"signal/1\" shape [4] dtype float32 clock sync;\n"
           "  }\n"
           "  connect wire source.out -> sink.in delay 1 ms queue 4 overflow block;\n"
           "}\n";
}

// A system name whose graph hash has the top bit set, so the preflight shows it stays unsigned.
std::string nameWithHighGraphHash() {
    // The loop has no upper limit and relies on the hash spreading its values: about half of all
    // 64-bit values have the top bit set, so a few names should be enough.
    for (int i = 0;; ++i) {
        const std::string name = "demo" + std::to_string(i);
        // The limit is 2^63 - 1, so the first value that passes is 2^63. Printed as a signed
        // number, that would be -9223372036854775808.
        if (graphHash(Quelna::parseSystemText(declaration(name), "probe")) >
            std::numeric_limits<std::int64_t>::max()) {
            return name;
        }
    }
}

// Runs the command with the current directory inside a scratch tree that holds a declaration, its
// artifacts and a manifest binding them; the paths on the command line are relative.
class DryRunFixture : public ::testing::Test {
protected:
    DryRunFixture() : previousDirectory_(fs::current_path()) {
        // The name comes first, since both the declaration and the manifest contain it.
        systemName = nameWithHighGraphHash();
        scratch.write("system.quelna", declaration(systemName));
        // The carriage return makes the hash sensitive to exact bytes: reading the file with line
        // endings converted would give another digest.
        scratch.write("artifacts/source.json", "{\"role\":\"source\"}\r\n");
        scratch.write("artifacts/sink.json", "{\"role\":\"sink\"}\n");
        spec = Quelna::parseSystemFile(scratch / "system.quelna");
        manifest = {
            {"schema", "quelna-system-artifacts-v2"},
            {"system", systemName},
            {"system_graph_hash", graphHash(spec)},
            {"engines",
             {binding("source", "cfg-source", "source.json"), binding("sink", "cfg-sink", "sink.json")}}};
        scratch.write("artifacts/manifest.json", manifest.dump());
        // The directory changes last. If an earlier step throws, the destructor doesn't run, and
        // the process would otherwise stay in the scratch tree.
        fs::current_path(scratch.path());
    }
    // A destructor's body runs before the members are destroyed, so the process has left the
    // scratch tree before the scratch member goes away.
    ~DryRunFixture() override { fs::current_path(previousDirectory_); }

    // The digest is taken from the file as it is at this call, so the artifact must already be
    // written, and changing it later makes the entry stale.
    nlohmann::json binding(const std::string& id, const std::string& configHash, const std::string& file) {
        return {{"id", id},
                {"config_hash", configHash},
                {"components",
                 {{{"role", "configuration"},
                   {"path", file},
                   {"sha256", sha256(scratch.read("artifacts/" + file))}}}}};
    }

    int run(std::vector<std::string> arguments) {
        const Runtime::Cli::SystemToolDescriptor command =
            Runtime::Cli::systemToolDescriptor("quelna_system_run");
        // The pointers refer to the strings in arguments, which is held by value and outlives the
        // parse. The first entry is the program name, as in a real argv.
        std::vector<const char*> argv{"quelna_system_run"};
        for (const std::string& argument : arguments) {
            argv.push_back(argument.c_str());
        }
        const Parsed parsed =
            Runtime::Cli::parseCommandLine(command, static_cast<int>(argv.size()), argv.data());
        return userSystem(parsed, out);
    }

    int dryRun(const std::string& system = "system.quelna") {
        return run({"--system", system, "--artifact-manifest", "artifacts/manifest.json", "--dry-run",
                    "--output-dir", "out"});
    }

    ScratchDirectory scratch;
    std::string systemName;
    SystemSpec spec;
    nlohmann::json manifest;
    std::ostringstream out;

private:
    fs::path previousDirectory_;
};

TEST_F(DryRunFixture, PublishesThePreflightDocumentAndEchoesItsBytes) {
    ASSERT_EQ(dryRun(), 0);
    const std::uint64_t hash = graphHash(spec);
    // This guards the test itself: with a smaller hash, signed and unsigned printing would look
    // the same and the comparison below would prove less.
    ASSERT_GT(hash, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    // The keys are in alphabetical order, as nlohmann::json writes objects. The paths are expected
    // under the scratch root although the command line gave them as relative ones.
    const std::string expected =
        "{\"adapters\":0,\"artifact_manifest\":\"" + (scratch / "artifacts" / "manifest.json").string() +
        "\",\"connections\":1,\"engines\":2,\"engines_started\":false,\"graph_hash\":" +
        std::to_string(hash) +
        ",\"proposal_returns\":0,\"report_contracts\":0,\"runtime_factories_prepared\":false,"
        "\"schema\":\"quelna-system-preflight-v1\",\"source\":\"" +
        (scratch / "system.quelna").string() + "\",\"status\":\"artifacts-verified\",\"system\":\"" +
        systemName + "\",\"verified_engine_artifacts\":2}\n";
    EXPECT_EQ(scratch.read("out/preflight.json"), expected);
    EXPECT_EQ(out.str(), expected);
    // The listing must hold exactly one entry, so a temporary file left behind by publishing would
    // fail here.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(scratch / "out"), {}),
              std::vector<fs::path>{scratch / "out" / "preflight.json"});
}

TEST_F(DryRunFixture, FailedVerificationLeavesTheOlderPreflightUntouched) {
    scratch.write("out/preflight.json", "older preflight\n");
    // Entry 1 is the sink, so the source's entry still matches and the mismatch comes from the
    // second engine.
    manifest["engines"][1]["config_hash"] = "cfg-other";
    scratch.write("artifacts/manifest.json", manifest.dump());

    // The inner handler checks the message and rethrows, so the outer macro still sees the
    // exception type. An exception of an unrelated type passes the handler and fails the macro.
    EXPECT_THROW(
        {
            try {
                dryRun();
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), "engine artifact config identity mismatch");
                throw;
            }
        },
        std::invalid_argument);
    EXPECT_EQ(scratch.read("out/preflight.json"), "older preflight\n");
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch / "out"), {}), 1);
}

TEST_F(DryRunFixture, PathThatIsNotUtf8FailsBeforeAnythingIsPublished) {
    // The byte 0xff cannot occur in UTF-8, and nlohmann::json throws type_error when asked to
    // write such a string.
    const std::string name = "system-\xff.quelna";
    scratch.write(name, declaration(systemName));
    EXPECT_THROW(dryRun(name), nlohmann::json::type_error);
    // Even the output directory is absent, so the failure has to come before it is created.
    EXPECT_FALSE(fs::exists(scratch / "out"));
    EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
