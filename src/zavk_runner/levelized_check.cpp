/*
 * Keeps the check table as compile-time data and hands it out as a read-only view, without
 * copying.
 */
#include "zavk_runner/levelized_check.hpp"

#include <array>

namespace Trelvik::Core::ZavkRunner {
namespace {

// Row order is also the order of the run's raw statuses. The last column changes how an exit
// status is read: an inconclusive status counts as a failure in a row with false. The array size
// must grow with the table; a size larger than the rows would leave empty entries at the end.
constexpr std::array<LevelizedCheck, 13> kChecks{{
    {"A01", "language-and-ir", "quelna_zavk_v2_language_test", false},
    {"A02", "artifact-resume", "quelna_zavk_v2_checkpoint_test", false},
    {"A03", "feedforward-and-bptt", "quelna_zavk_v2_autograd_test", false},
    {"A04", "registers-copy", "quelna_zavk_v2_registers_test", false},
    {"B01", "profile-accounting", "quelna_zavk_v2_profile_test", false},
    {"B02", "strong-baselines", "quelna_zavk_v2_baselines_test", false},
    {"B03", "structural-ablation", "quelna_zavk_v2_structural_benchmark_test", false},
    {"C01", "command-safety", "quelna_zavk_v2_safe_tools_integration_test", false},
    {"C02", "rag-safety", "quelna_zavk_v2_rag_pipeline_test", false},
    {"D01", "cuda-inference-diagnostic", "quelna_zavk_v2_cuda_parity_test", false},
    {"D02", "cuda-training-register-snapshot-parity", "quelna_zavk_levelized_cuda_training_parity_test",
     false},
    {"H03", "preregistered-long-loopback", "quelna_zavk_levelized_hypotheses_test", true},
    {"H03b", "preregistered-calibrated-horizon", "quelna_zavk_levelized_h3b_test", true},
}};

}  // namespace

std::span<const LevelizedCheck> levelizedChecks() {
    return kChecks;
}

}  // namespace Trelvik::Core::ZavkRunner
