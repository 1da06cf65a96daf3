/*
 * Follows a transformer engine from the bytes of its artifacts to a running engine. The helpers
 * make a valid system and matching components, and build turns them into an engine definition, so
 * that tests can change one component or one configuration key and check the definition or the
 * exact refusal. The later tests go through the resolver and the registry, where the order
 * matters: factories are registered first, then the spec is resolved, then the system is
 * instantiated. The report tests use a loop in which a connection can carry a proposal return
 * instead of an ordinary output.
 */
#include "transformer/artifact/transformer_artifact_resolver.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orchestration/registry.hpp"
#include "orchestration/runtime_engine_factory.hpp"
#include "orchestration/live_system.hpp"
#include "orchestration/tensor_store.hpp"
#include "report/scheduled_report_engine.hpp"
#include "transformer/artifact/scheduled_transformer_factory.hpp"
#include "support/error_text.hpp"
#include "support/fake_runtime.hpp"
#include "support/spec_builder.hpp"
#include "transformer/artifact/report_return_bindings.hpp"
#include "support/transformer/declared_model.hpp"
#include "transformer/tokenizer/byte_tokenizer.hpp"
#include "transformer/tokenizer/subword_tokenizer.hpp"
#include "transformer/tokenizer/tokenizer_descriptor.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::errorOf;
using nlohmann::json;
using Testing::SpecBuilder;

// These constants are initialized from top to bottom, and kDim reads kModelSpec, so it must stay
// below it. kDim is 16, from 4 query heads of 4.
const Quelna::TransformerSpec kModelSpec = Quelna::Testing::byteVocabularySpec(true);
const std::uint32_t kDim = kModelSpec.model_dim;
const std::string kByteTokenizerHash = Quelna::ByteTokenizer().descriptor().hash;

std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// The source feeds tokens to the narrator, which publishes logits to the sink.
SpecBuilder narratorSystem() {
    // The ports "context" and "mean" are declared but left unconnected. The tests rely on this: an
    // output without a connection needs no region binding, while "scores" does because of the
    // connection "publish".
    SpecBuilder builder("narration");
    builder.engine("source").output("ids")
        .engine("narrator", EngineKind::Transformer)
        .input("ids")
        .input("context", {kDim})
        .output("scores", {kModelSpec.vocabulary})
        .output("mean", {kDim})
        .engine("sink").input("scores", {kModelSpec.vocabulary})
        .connect("feed", {"source", "ids"}, {"narrator", "ids"})
        .connect("publish", {"narrator", "scores"}, {"sink", "scores"});
    return builder;
}

// In both maps the key is the port of the system and the value the port of the transformer: the
// system's "ids" feeds the model's "tokens". There is no "seed" key, so the default applies unless
// a test adds one.
const json kConfig = {{"schema", "quelna-transformer-engine-v1"},
                      {"transformer", "narrator_model"},
                      {"inputs", {{"ids", "tokens"}, {"context", "context"}}},
                      {"outputs", {{"scores", "logits"}, {"mean", "embedding"}}}};

// Artifact bytes by role. A test leaves an artifact out by erasing its key and damages one by
// replacing its bytes.
struct Components {
    std::map<std::string, std::vector<std::uint8_t>> byRole;
};

// A complete set that loads. The parts depend on each other: the declaration and the checkpoint
// come from the same spec, the declared name is the one in the configuration, and the checkpoint
// is bound to the hash of the byte tokenizer. A test that swaps the tokenizer must therefore
// replace the checkpoint too.
Components narratorComponents(const json& config = kConfig) {
    Components components;
    components.byRole["declaration"] = bytesOf(Quelna::Testing::declarationSource(kModelSpec, "narrator_model"));
    components.byRole["checkpoint"] = Quelna::Testing::modelFile(kModelSpec, 7, kByteTokenizerHash);
    components.byRole["configuration"] = bytesOf(config.dump());
    components.byRole["tokenizer"] = Quelna::encodeByteTokenizerArtifact();
    return components;
}

VerifiedEngineArtifacts entryOf(const std::string& engine, const Components& components) {
    VerifiedEngineArtifacts entry{engine, "config", {}};
    // The artifacts come out in the map's order, sorted by role, so "checkpoint" is first and
    // "tokenizer" last.
    for (const auto& [role, bytes] : components.byRole) {
        entry.artifacts.push_back(
            VerifiedArtifact{role, "/artifacts/" + role, "", Platform::FileBytes(bytes.begin(), bytes.end())});
    }
    return entry;
}

TransformerEngineDefinition build(const SystemSpec& spec, const Components& components,
                                  const std::string& engine = "narrator") {
    // The engine must be one of the spec's engines, because the iterator is dereferenced without a
    // check. The artifacts are filed under the same id.
    const auto found = std::find_if(spec.engines.begin(), spec.engines.end(),
                                    [&](const EngineSpec& e) { return e.id == engine; });
    return buildTransformerEngineConfig(spec, *found, entryOf(engine, components));
}

std::string buildError(const SystemSpec& spec, const Components& components) {
    // Asks for the common base class, so a test can compare messages without fixing which
    // exception type carries them.
    return errorOf<std::exception>([&] { build(spec, components); });
}

// Replaces the whole value of the key and does not merge. Setting "inputs" to a single pair thus
// drops the other input mapping, and kConfig itself stays as it is.
json configWith(const std::string& key, const json& value) {
    json config = kConfig;
    config[key] = value;
    return config;
}

TEST(TransformerEngineDefinition, MapsPortsOntoTheAdapterChannelsAndLoadsTheBoundModel) {
    const TransformerEngineDefinition definition = build(narratorSystem().build(), narratorComponents());
    // kConfig names no seed, so this is the default.
    EXPECT_EQ(definition.seed, 1U);
    ASSERT_TRUE(definition.model);
    EXPECT_EQ(definition.model->tokenizerBinding(), kByteTokenizerHash);
    ASSERT_TRUE(definition.tokenizer);
    EXPECT_EQ(definition.tokenizer->descriptor().hash, kByteTokenizerHash);
    RuntimeMapping expected;
    // The context input ends on "embedding", although the configuration calls the transformer port
    // "context".
    expected.inputs = {{"context", "embedding"}, {"ids", "tokens"}};
    // "mean" is mapped in the configuration too, but no connection leaves it, so it gets no
    // region. The third value is the id of the connection from "scores".
    expected.outputs = {RegionBinding{"scores", "logits", "publish"}};
    EXPECT_EQ(definition.mapping, expected);
}

TEST(TransformerEngineDefinition, TakesOnlyAPositiveWholeSeed) {
    const SystemSpec spec = narratorSystem().build();
    EXPECT_EQ(build(spec, narratorComponents(configWith("seed", 42))).seed, 42U);
    // The largest 64-bit value must arrive exactly. A detour through double would round it up to
    // 2^64, which no longer fits.
    EXPECT_EQ(build(spec, narratorComponents(configWith("seed", 18446744073709551615ULL))).seed,
              18446744073709551615ULL);
    // A number written as floating point is accepted when its value is whole.
    EXPECT_EQ(build(spec, narratorComponents(configWith("seed", 3.0))).seed, 3U);
    // Zero in both integer and floating form, a negative, a fraction, and a whole number far
    // beyond 64 bits all end in the same message.
    for (const json& seed : {json(0), json(-1), json(1.5), json(-0.0), json(1e300)}) {
        EXPECT_EQ(buildError(spec, narratorComponents(configWith("seed", seed))), "transformer seed must be positive")
            << seed.dump();
    }
    // A string is not converted, even when it spells a number; here the error is the JSON
    // library's own.
    EXPECT_THROW(build(spec, narratorComponents(configWith("seed", "7"))), json::type_error);
}

TEST(TransformerEngineDefinition, AcceptsOnlyByteAndSubwordTokenizerFiles) {
    const SystemSpec spec = narratorSystem().build();
    // One text is only seven bytes long, the other has an unknown beginning with more bytes behind
    // it. Both must give the same message, so a short file gets no error of its own.
    for (const std::string& bytes : {std::string("QUELBTK"), std::string("QUELXYZ1 and more")}) {
        Components components = narratorComponents();
        components.byRole["tokenizer"] = bytesOf(bytes);
        EXPECT_EQ(buildError(spec, components), "unsupported transformer tokenizer artifact") << bytes;
    }
    // A subword tokenizer file is loaded as one; the model is bound to its hash.
    const std::vector<Quelna::SubwordMerge> merges{{'h', 'i', {'h', 'i'}}};
    Components subword = narratorComponents();
    subword.byRole["tokenizer"] = Quelna::encodeSubwordTokenizerArtifact(merges);
    const std::string subwordHash = Quelna::SubwordTokenizer(merges).descriptor().hash;
    // Without this new checkpoint the model would still be bound to the byte tokenizer's hash and
    // would not match the subword tokenizer.
    subword.byRole["checkpoint"] = Quelna::Testing::modelFile(kModelSpec, 7, subwordHash);
    EXPECT_EQ(build(spec, subword).tokenizer->descriptor().hash, subwordHash);

    // Without a tokenizer the model must be unbound: the bound one is refused by the model loader.
    Components unbound = narratorComponents();
    unbound.byRole.erase("tokenizer");
    EXPECT_THROW(build(spec, unbound), std::invalid_argument);
    // Same spec and seed as before, but with no binding, so the binding alone decides between
    // refusal and success.
    unbound.byRole["checkpoint"] = Quelna::Testing::modelFile(kModelSpec, 7);
    EXPECT_FALSE(build(spec, unbound).tokenizer);
}

TEST(TransformerEngineDefinition, RefusesEachFaultOfTheArtifactsOrTheMappingWithItsMessage) {
    const SystemSpec spec = narratorSystem().build();
    // One broken set of components with the full message it must produce; `what` labels the case
    // when the comparison fails.
    struct Fault {
        std::string what;
        Components components;
        std::string message;
    };
    auto without = [](const std::string& role) {
        Components components = narratorComponents();
        components.byRole.erase(role);
        return components;
    };
    // This drops the mappings of both outputs, yet the expected message names "scores" alone,
    // since "mean" has no connection.
    json noOutputs = kConfig;
    noOutputs.erase("outputs");
    // Three causes share the "width or direction mismatch" message, so the cases are picked to
    // separate them. "context" to "embedding" and "mean" to "context" are 16 wide on both sides
    // and differ in direction only; "context" to "tokens" joins two inputs of widths 16 and 1;
    // "words" does not exist. The cases that replace "outputs" with a bad pair for "mean" also
    // leave "scores" unmapped, so they show that the given pairs are checked before missing
    // bindings.
    const std::vector<Fault> faults{
        {"no declaration", without("declaration"), "transformer artifact is missing component role 'declaration'"},
        {"no checkpoint", without("checkpoint"), "transformer artifact is missing component role 'checkpoint'"},
        {"no configuration", without("configuration"),
         "transformer artifact is missing component role 'configuration'"},
        {"schema", narratorComponents(configWith("schema", "quelna-transformer-engine-v0")),
         "unsupported transformer artifact configuration schema"},
        {"declaration name", narratorComponents(configWith("transformer", "other")),
         "transformer declaration not found: other"},
        {"undeclared input", narratorComponents(configWith("inputs", {{"missing", "tokens"}})),
         "transformer mapping references an undeclared system port: missing"},
        {"input is a system output", narratorComponents(configWith("inputs", {{"scores", "tokens"}})),
         "transformer mapping references an undeclared system port: scores"},
        {"transformer output as input", narratorComponents(configWith("inputs", {{"context", "embedding"}})),
         "transformer input mapping width or direction mismatch: context"},
        {"unknown transformer port", narratorComponents(configWith("inputs", {{"ids", "words"}})),
         "transformer input mapping width or direction mismatch: ids"},
        {"input width", narratorComponents(configWith("inputs", {{"context", "tokens"}})),
         "transformer input mapping width or direction mismatch: context"},
        {"output width", narratorComponents(configWith("outputs", {{"scores", "embedding"}})),
         "transformer output mapping width or direction mismatch: scores"},
        {"transformer input as output", narratorComponents(configWith("outputs", {{"mean", "context"}})),
         "transformer output mapping width or direction mismatch: mean"},
        {"connected output unmapped", narratorComponents(noOutputs),
         "connected transformer output lacks a region binding: scores"},
        {"inputs not an object", narratorComponents(configWith("inputs", json::array())),
         "transformer configuration \"inputs\" must be an object"},
    };
    for (const Fault& fault : faults) {
        EXPECT_EQ(buildError(spec, fault.components), fault.message) << fault.what;
    }
    // The JSON library's own errors: a missing declaration name, a non-string port name, bad JSON.
    json noName = kConfig;
    // These faults are not turned into transformer messages, so the checks are on the exception
    // type, not on a text.
    noName.erase("transformer");
    EXPECT_THROW(build(spec, narratorComponents(noName)), json::out_of_range);
    EXPECT_THROW(build(spec, narratorComponents(configWith("inputs", {{"ids", 1}}))), json::type_error);
    Components broken = narratorComponents();
    // An object that is opened but not closed, so parsing itself fails before any key is looked
    // up.
    broken.byRole["configuration"] = bytesOf("{");
    EXPECT_THROW(build(spec, broken), json::parse_error);
}

// The report loop's narrator: input "state" [4], output "proposal" [4] to cortex.advice, the target of
// the proposal return of its contract.
Components reportNarratorComponents(const json& config) {
    // A copy, so that new ports do not touch the shared kModelSpec. There is no tokenizer role
    // here, and the model file is therefore written without a binding.
    Quelna::TransformerSpec model = kModelSpec;
    model.ports = {{"state", 0, 1, kDim, "s/1"}, {"logits", 1, 2, model.vocabulary, "l/1"}};
    Components components;
    components.byRole["declaration"] = bytesOf(Quelna::Testing::declarationSource(model, "narrator_model"));
    components.byRole["checkpoint"] = Quelna::Testing::modelFile(model, 7);
    components.byRole["configuration"] = bytesOf(config.dump());
    return components;
}

TEST(ReportReturnBindings, AReturnConnectionNeedsNoOutputMappingButAnOrdinaryOneDoes) {
    // The configuration has neither "inputs" nor "outputs", so whether the build succeeds depends
    // on how the connection from "proposal" is classed.
    const json config = {{"schema", "quelna-transformer-engine-v1"}, {"transformer", "narrator_model"}};
    SpecBuilder loop = SpecBuilder::reportLoop();
    EXPECT_TRUE(build(loop.build(), reportNarratorComponents(config)).mapping.outputs.empty());

    // The narrator is the second engine of the report loop. The result maps the id of a return
    // connection to the output port it starts from, which the next checks confirm from both sides.
    const std::map<std::string, PortSpec> bindings = collectReportReturnBindings(loop.build(), loop.spec().engines[1]);
    ASSERT_EQ(bindings.size(), 1U);
    EXPECT_EQ(bindings.begin()->second.id, "proposal");
    EXPECT_TRUE(loop.spec().connections.end() !=
                std::find_if(loop.spec().connections.begin(), loop.spec().connections.end(),
                             [&](const ConnectionSpec& c) { return c.id == bindings.begin()->first; }));

    // Without the proposal return the same connection is an ordinary output.
    SpecBuilder plain = SpecBuilder::reportLoop();
    // Only the return is removed; the connection and its port stay. The connection then counts as
    // ordinary, the build demands a region binding, and nothing is collected.
    plain.spec().proposalReturns.clear();
    EXPECT_EQ(buildError(plain.build(), reportNarratorComponents(config)),
              "connected transformer output lacks a region binding: proposal");
    EXPECT_TRUE(collectReportReturnBindings(plain.build(), plain.spec().engines[1]).empty());
}

// Both specs are damaged by hand after the builder has made them, to reach the checks for a return
// whose connection or port is gone.
TEST(ReportReturnBindings, ABrokenValidatedReturnIsAnInternalFault) {
    SpecBuilder noConnection = SpecBuilder::reportLoop();
    // The proposal return stays while the connection it relies on goes.
    std::erase_if(noConnection.spec().connections,
                  [](const ConnectionSpec& c) { return c.from.engine == "narrator"; });
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { collectReportReturnBindings(noConnection.build(), noConnection.spec().engines[1]); }),
              "validated report return connection disappeared");
    SpecBuilder noPort = SpecBuilder::reportLoop();
    // Here the connection stays, so the lookup gets past that step and fails at the port.
    std::erase_if(noPort.spec().engines[1].ports, [](const PortSpec& p) { return p.id == "proposal"; });
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { collectReportReturnBindings(noPort.build(), noPort.spec().engines[1]); }),
              "validated report return port disappeared");
}

// No outputs and no connections, so the narrator can be resolved alone, without factories for
// other engines. The required capability is the one whose evidence the resolver test reads back.
SystemSpec loneNarrator() {
    SpecBuilder builder("lone");
    builder.engine("narrator", EngineKind::Transformer).input("ids").input("context", {kDim});
    builder.lastEngine().requiredCapabilities = {"execute"};
    return builder.build();
}

// The engine id is free, so a test can file valid artifacts under an id that the spec does not
// contain.
VerifiedSystemArtifacts artifactsOf(const std::string& engine, const Components& components) {
    return VerifiedSystemArtifacts{"/artifacts/manifest.json", {entryOf(engine, components)}};
}

TEST(TransformerArtifactResolver, RegistersOneVerifiedFactoryWhoseEnginesRunTheAdapter) {
    json config = kConfig;
    // The lone narrator declares no output ports, and a mapping for "scores" would be refused as
    // an undeclared port.
    config.erase("outputs");
    const SystemSpec spec = loneNarrator();
    TransformerArtifactResolver resolver("test-run");
    Registry registry;
    // Must come before resolve, which takes its engine descriptors from the factories registered
    // here.
    resolver.registerFactories(spec, artifactsOf("narrator", narratorComponents(config)), registry);
    ASSERT_EQ(resolver.shared().definitions.size(), 1U);

    const ResolvedSystem resolved = registry.resolve(spec);
    ASSERT_EQ(resolved.engines.size(), 1U);
    EXPECT_EQ(resolved.engines[0].descriptor.identity, "quelna-transformer-artifact-v1");
    EXPECT_EQ(resolved.engines[0].descriptor.kind, EngineKind::Transformer);
    // The evidence comes from the registered factory and must match in every field, including the
    // joined runtime and prompt versions.
    EXPECT_EQ(resolved.engines[0].resolvedEvidence.at("execute"),
              (ProbeEvidence{kProbeRuntimeVerified, "TransformerArtifactResolver", 1,
                             "quelna-transformer-runtime-v1+quelna-report-prompt-canonical-v1"}));

    // A report needs a prepared engine with a tokenizer.
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { resolver.generateTransformerReport(Id<EngineTag>("other"), ReportContractSpec{}, {}); }),
              "report transformer/tokenizer is not prepared");
}

TEST(TransformerArtifactResolver, RegistersNothingForASystemWithoutTransformerEngines) {
    SpecBuilder builder("plain");
    builder.engine("source").output("ids").engine("sink").input("ids").connect("wire", {"source", "ids"},
                                                                                {"sink", "ids"});
    TransformerArtifactResolver resolver;
    Registry registry;
    // Empty artifacts are accepted because there is no transformer engine that would need an
    // entry.
    resolver.registerFactories(builder.build(), VerifiedSystemArtifacts{}, registry);
    EXPECT_TRUE(resolver.shared().definitions.empty());
    // The transformer kind is still free.
    EXPECT_NO_THROW(registry.registerEngineFactory(std::make_shared<RuntimeEngineFactory>(
        EngineKind::Transformer, "other", std::map<Id<EngineTag>, RuntimeMapping>{},
        [](const EngineSpec&) { return std::unique_ptr<Runtime::IRuntime>(); }, std::map<std::string, ProbeEvidence>{})));
}

TEST(TransformerArtifactResolver, RefusesAnEngineWithoutArtifacts) {
    TransformerArtifactResolver resolver;
    Registry registry;
    // The artifacts are valid but belong to "someone", so the lookup for "narrator" finds nothing.
    // The error comes at registration, before any resolve.
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { resolver.registerFactories(loneNarrator(), artifactsOf("someone", narratorComponents()), registry); }),
              "verified transformer artifact binding is missing");
}

// Compares two transformer engines built from equal components. The proposal return starts at the
// narrator and none starts at the scribe, so the return alone explains why one is wrapped and the
// other is not.
TEST(ScheduledTransformerFactory, WrapsOnlyTheEngineWithReturnsAndNeedsAStore) {
    const json config = {{"schema", "quelna-transformer-engine-v1"}, {"transformer", "narrator_model"}};
    SpecBuilder builder = SpecBuilder::reportLoop();
    // Added after the engines of the loop, so index 1 still means the narrator below.
    builder.engine("scribe", EngineKind::Transformer).input("state", {4});
    const SystemSpec spec = builder.build();
    const VerifiedSystemArtifacts artifacts{"/artifacts/manifest.json",
                                            {entryOf("narrator", reportNarratorComponents(config)),
                                             entryOf("scribe", reportNarratorComponents(config))}};
    TransformerArtifactResolver resolver("test-run");
    Registry registry;
    resolver.registerFactories(spec, artifacts, registry);
    // The loop's cortex is of another kind, which the transformer resolver does not cover. It
    // needs a factory of its own before the whole spec can be resolved, and a fake runtime is
    // enough.
    registry.registerEngineFactory(std::make_shared<RuntimeEngineFactory>(
        EngineKind::Jorv, "cortex-test", std::map<Id<EngineTag>, RuntimeMapping>{{Id<EngineTag>("cortex"), {}}},
        [](const EngineSpec&) { return std::make_unique<Testing::FakeRuntime>(); },
        std::map<std::string, ProbeEvidence>{}));
    const ResolvedSystem resolved = registry.resolve(spec);
    // Wrapping does not show in the descriptor: the identity is the same as for the unwrapped
    // engine in the resolver test.
    EXPECT_EQ(resolved.engines[1].descriptor.identity, "quelna-transformer-artifact-v1");

    // Declared before the running system and so destroyed after it, since instantiate is given the
    // store's address. Its first value is the same "test-run" that the resolver was built with.
    TensorStore store(TensorStoreConfig{"test-run", 1 << 16, 1, nullptr});
    const RunningSystem running = registry.instantiate(resolved, &store);
    // A dynamic_cast of a pointer gives null for another type, so these two lines tell the wrapped
    // engine from the plain one.
    EXPECT_NE(dynamic_cast<ScheduledReportEngine*>(&running->engine("narrator")), nullptr);
    EXPECT_EQ(dynamic_cast<ScheduledReportEngine*>(&running->engine("scribe")), nullptr);
    // The wrapper must show the ports of the spec unchanged.
    EXPECT_EQ(running->engine("narrator").ports(), spec.engines[1].ports);

    // The inner factory refuses a missing store before anything is wrapped.
    auto inner = std::make_shared<RuntimeEngineFactory>(
        EngineKind::Transformer, "inner", std::map<Id<EngineTag>, RuntimeMapping>{{Id<EngineTag>("narrator"), {}}},
        [](const EngineSpec&) { return std::make_unique<Testing::FakeRuntime>(); },
        std::map<std::string, ProbeEvidence>{});
    // The narrator has return bindings here, so this is the engine that would be wrapped if its
    // creation succeeded.
    ScheduledTransformerFactory factory(
        inner, {{Id<EngineTag>("narrator"), collectReportReturnBindings(spec, spec.engines[1])}}, "test-run");
    TensorStore* const none = nullptr;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { factory.create(spec.engines[1], none); }),
              "runtime engine factory kind/services mismatch");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
