/*
 * Follows a verified artifact from registration to engine start: the resolver reads the
 * declaration and configuration of a system's Jorv engine and registers a factory, the registry
 * resolves the system against it, and instantiating the result creates the engine. Configuration
 * faults must surface during registration and leave the registry as it was. A refused CUDA request
 * is different, as it passes registration and resolution and appears only when the engine is
 * created.
 */
#include "jorv_artifact/jorv_artifact_resolver.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "jorv/cuda/cuda_window_backend.hpp"
#include "jorv_artifact/window_backend_choice.hpp"
#include "orchestration/registry.hpp"
#include "orchestration/runtime_engine_factory.hpp"
#include "orchestration/tensor_store.hpp"
#include "orchestration/verified_artifacts.hpp"
#include "support/error_text.hpp"
#include "support/spec_builder.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::errorOf;
using nlohmann::json;
using Testing::SpecBuilder;

constexpr const char* kSource = R"(
neuron lif { }
population p { neurons { a: lif[2]; } connect a -> a { pattern: full; weight: 0.5; delay: 1000000; } }
network net { use population p as pop; }
)";

SystemSpec loneCortex() {
    SpecBuilder builder("lone");
    builder.engine("cortex", EngineKind::Jorv).input("drive", {2});
    // Requiring "execute" makes the resolved engine carry evidence for that capability, which the
    // first test reads back.
    builder.lastEngine().requiredCapabilities = {"execute"};
    return builder.build();
}

// Wraps the fixed source and the given configuration as in-memory bytes under the two roles that
// the loader looks up. The engine id is a parameter so that a test can bind the artifacts to an id
// the system does not contain.
VerifiedSystemArtifacts artifactsFor(const std::string& engine, const json& config) {
    const std::string text = config.dump();
    const std::string source = kSource;
    VerifiedEngineArtifacts entry{engine, "config", {}};
    entry.artifacts.push_back(VerifiedArtifact{"declaration", "/a/cortex.quelna", "",
                                               Platform::FileBytes(source.begin(), source.end())});
    entry.artifacts.push_back(VerifiedArtifact{"configuration", "/a/cortex.json", "",
                                               Platform::FileBytes(text.begin(), text.end())});
    return VerifiedSystemArtifacts{"/a/manifest.json", {entry}};
}

const json kConfig = {{"schema", "quelna-jorv-engine-v1"}, {"network", "net"}};

// Runs registration and resolution together, so the identity, kind and evidence are checked as a
// user of the registry sees them and not on the factory itself.
TEST(JorvArtifactResolver, RegistersOneFactoryWithItsIdentityAndEvidence) {
    const SystemSpec spec = loneCortex();
    Registry registry;
    JorvArtifactResolver("public-system").registerFactories(spec, artifactsFor("cortex", kConfig), registry);
    const ResolvedSystem resolved = registry.resolve(spec);
    ASSERT_EQ(resolved.engines.size(), 1U);
    const EngineResolution& cortex = resolved.engines[0];
    EXPECT_EQ(cortex.spec.id, "cortex");
    EXPECT_EQ(cortex.descriptor.identity, "quelna-jorv-artifact-v1");
    EXPECT_EQ(cortex.descriptor.kind, EngineKind::Jorv);
    EXPECT_EQ(cortex.resolvedEvidence.at("execute"),
              (ProbeEvidence{kProbeRuntimeVerified, "JorvArtifactResolver", 1, "quelna-jorv-substrate-v1"}));
    EXPECT_EQ(jorvFactoryEvidence().size(), 1U);
}

TEST(JorvArtifactResolver, RegistersNothingWithoutJorvEnginesAndNothingOnAFault) {
    SpecBuilder plain("plain");
    plain.engine("source").output("out").engine("sink").input("in");
    Registry registry;
    JorvArtifactResolver resolver;
    // The artifacts are empty on purpose: without a Jorv engine in the system they must not be
    // asked for.
    resolver.registerFactories(plain.build(), VerifiedSystemArtifacts{}, registry);
    // Serves as a probe for a free slot: it can be registered only while no other factory holds
    // the Jorv kind. Its creator returns a null engine, which does no harm because this test never
    // instantiates.
    const auto other = [] {
        return std::make_shared<RuntimeEngineFactory>(
            EngineKind::Jorv, "other", std::map<Id<EngineTag>, RuntimeMapping>{},
            [](const EngineSpec&) { return std::unique_ptr<Runtime::IRuntime>(); },
            std::map<std::string, ProbeEvidence>{});
    };
    EXPECT_NO_THROW(registry.registerEngineFactory(other()));  // the jorv kind is still free

    // Both failing calls share this registry, so the probe at the end shows that neither of them
    // left a factory behind.
    Registry untouched;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                  resolver.registerFactories(loneCortex(), artifactsFor("someone", kConfig), untouched);
              }),
              "verified JORV artifact binding is missing");
    // Seed 0 breaks the rule that seeds are positive, so the second failure comes from the content
    // of the configuration and not from a missing binding.
    json bad = kConfig;
    bad["seed"] = 0;
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { resolver.registerFactories(loneCortex(), artifactsFor("cortex", bad), untouched); }),
              "JORV seed and horizon must be positive");
    EXPECT_NO_THROW(untouched.registerEngineFactory(other()));
}

TEST(JorvArtifactResolver, ACudaRequestWithoutDeviceOrFallbackFailsTheEngineStart) {
    // The refusal can occur only where no device is found, so the test has nothing to show on a
    // machine that has one.
    if (Jorv::hasCudaDevice()) {
        GTEST_SKIP() << "this machine has a CUDA device";
    }
    json config = kConfig;
    config["backend"] = "cuda";
    // The fallback is on by default, so it must be turned off explicitly for the request to fail.
    config["cpu_fallback"] = false;
    const SystemSpec spec = loneCortex();
    Registry registry;
    JorvArtifactResolver().registerFactories(spec, artifactsFor("cortex", config), registry);
    const ResolvedSystem resolved = registry.resolve(spec);  // prepare passes
    TensorStore store{TensorStoreConfig{"test-store", 1 << 16, 1, nullptr}};
    EXPECT_EQ(errorOf<std::runtime_error>([&] { registry.instantiate(resolved, &store); }),
              "JORV artifact requested CUDA, but no CUDA device is available and cpu_fallback is false");

    // Every other choice runs on the CPU here.
    for (const BackendSelection selection :
         {BackendSelection::Cpu, BackendSelection::Auto, BackendSelection::AutoCompact}) {
        EXPECT_STREQ(makeWindowBackend(selection, false)->name(), "cpu");
    }
    // The compact CUDA selection follows the same rule as the plain one: the fallback decides
    // between the CPU backend and the refusal.
    EXPECT_STREQ(makeWindowBackend(BackendSelection::CudaCompact, true)->name(), "cpu");
    EXPECT_EQ(errorOf<std::runtime_error>([] { makeWindowBackend(BackendSelection::CudaCompact, false); }),
              kCudaRequestRefused);
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
