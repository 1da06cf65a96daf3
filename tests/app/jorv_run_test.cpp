// A jorv engine in a user system, run through the real binary.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "declaration/system_parser.hpp"
#include "jorv/cuda/cuda_window_backend.hpp"
#include "jorv_system.hpp"
#include "program_run.hpp"
#include "support/scratch_directory.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace fs = std::filesystem;
using Core::Testing::ScratchDirectory;
using nlohmann::json;

const fs::path kProgram = QUELNA_BINARY_DIR "/bin/quelna_system_run";

std::string inputRecord(std::int64_t time, const std::vector<float>& values) {
    return json{{"schema", "quelna-input-v1"}, {"engine", "source"}, {"time", time}, {"values", values}}.dump() + "\n";
}

Core::Testing::ProgramRun runSystem(const ScratchDirectory& scratch, const json& configuration) {
    scratch.write("system.quelna", Testing::jorvSystemText());
    Testing::writeArtifactFiles(scratch, Quelna::parseSystemText(Testing::jorvSystemText(), "system.quelna"),
                                Testing::jorvSystemComponents(configuration), "artifacts");
    scratch.write("input.jsonl", inputRecord(0, {1.0F, 0.5F}));
    return Core::Testing::runProgram(kProgram,
                                     {"quelna_system_run", "--system", "system.quelna", "--artifact-manifest",
                                      "artifacts/manifest.json", "--input-stream", "input.jsonl", "--until",
                                      std::to_string(3 * Testing::kJorvStepNs), "--output-dir", "out"},
                                     scratch.path());
}

TEST(JorvRun, ACudaRequestWithoutDeviceOrFallbackFailsAtEngineStart) {
    if (Jorv::hasCudaDevice()) {
        GTEST_SKIP() << "this machine has a CUDA device";
    }
    const ScratchDirectory scratch;
    const Core::Testing::ProgramRun run =
        runSystem(scratch, Testing::jorvEngineConfiguration({{"backend", "cuda"}, {"cpu_fallback", false}}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err,
              "quelna_system_run: JORV artifact requested CUDA, but no CUDA device is available and cpu_fallback is "
              "false\n");
    EXPECT_FALSE(fs::exists(scratch.path() / "out" / "runtime.json"));
}

TEST(JorvRun, AConfigurationFaultFailsThePrepare) {
    const ScratchDirectory scratch;
    json configuration = Testing::jorvEngineConfiguration();
    configuration["outputs"].erase("spikes");
    const Core::Testing::ProgramRun run = runSystem(scratch, configuration);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "quelna_system_run: connected JORV output lacks a population binding: spikes\n");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
