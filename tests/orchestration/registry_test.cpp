/*
 * Drives a registry through registration, resolve, instantiate and teardown with a scripted
 * factory. Many tests keep their own pointer to that factory, change its answers between the steps
 * and check which step refuses, comparing the full error text. Factory and engines share one log,
 * and its exact lines prove the order of starts, stops and destructions. Registration has to come
 * before a successful resolve, and instantiate takes what resolve returned and checks it again
 * against the factories.
 */
#include "orchestration/registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "orchestration/canonical_ir.hpp"
#include "orchestration/capability_evidence.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "orchestration/validator.hpp"
#include "support/error_text.hpp"
#include "support/null_engine.hpp"
#include "support/spec_builder.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Testing::SpecBuilder;
using Log = std::vector<std::string>;

const ProbeEvidence kExecute{kProbeRuntimeVerified, "scripted", 1, "scripted-detail"};
const ProbeEvidence kUnsupported{kProbeUnsupported, "scripted", 1, "unsupported"};

// An engine that only writes its lifecycle into a shared log.
class LoggingEngine final : public Testing::NullEngine {
public:
    // The engine owns a copy of the spec, so a test can alter its ports without touching the
    // resolved graph it is compared with.
    LoggingEngine(EngineSpec spec, EngineDescriptor descriptor, std::shared_ptr<Log> log, bool failStart)
        : NullEngine(std::move(descriptor)), spec_(std::move(spec)), log_(std::move(log)), failStart_(failStart) {}
    // Written in the destructor, so the log also shows engines that were created but never
    // started.
    ~LoggingEngine() override { log_->push_back("destroy " + spec_.id); }

    const std::vector<PortSpec>& ports() const override { return spec_.ports; }
    void start(std::uint64_t epoch) override {
        // Logged before the possible throw, so a refused start still leaves its line and its epoch
        // in the log.
        log_->push_back("start " + spec_.id + " " + std::to_string(epoch));
        if (failStart_) {
            throw std::runtime_error("start refused: " + spec_.id);
        }
    }
    void stop() noexcept override { log_->push_back("stop " + spec_.id); }

    std::vector<PortSpec>& mutablePorts() { return spec_.ports; }
    EngineDescriptor& mutableDescriptor() { return descriptor_; }

private:
    EngineSpec spec_;
    std::shared_ptr<Log> log_;
    bool failStart_;
};

// A factory whose descriptor, probe answers and engines a test can change at any time.
class ScriptedFactory final : public IEngineFactory {
public:
    // The parameter hides the member of the same name and is empty after the move, so the body
    // must not write to log. By default a factory gets a fresh log; a test can pass its own to
    // read it after the factory is gone.
    explicit ScriptedFactory(EngineKind kind, std::string identity = "scripted-v1",
                             std::shared_ptr<Log> log = std::make_shared<Log>())
        : log(std::move(log)) {
        declared.identity = std::move(identity);
        declared.semanticApiVersion = 1;
        declared.kind = kind;
        declared.evidence = {{"execute", kExecute}};
        declared.dtypes = {DType::Float32};
        declared.placements = {"host"};
        declared.descriptorFlag = true;
        // Starts as a copy, so probe and descriptor agree at first, and a later change to one
        // leaves the other alone.
        probes = declared.evidence;
    }
    ~ScriptedFactory() override { log->push_back("release factory " + declared.identity); }

    // Built from the current fields at each call, so edits made after registration are seen by
    // later calls.
    EngineDescriptor descriptor() const override { return declared; }
    ProbeEvidence probeCapability(std::string_view capability) const override {
        const auto found = probes.find(std::string(capability));
        return found == probes.end() ? kUnsupported : found->second;
    }
    std::unique_ptr<IEngine> create(const EngineSpec& spec, TensorStore* const&) override {
        // Returns before an engine exists, so this case leaves no destroy line for the id.
        if (spec.id == alterId && createNothing) {
            return nullptr;
        }
        // The engine copies declared as it stands now, and whether its start will throw is fixed
        // here, not when start is called.
        auto engine = std::make_unique<LoggingEngine>(spec, declared, log, failStartFor.contains(spec.id));
        if (spec.id == alterId && alterEngine) {
            alterEngine(*engine);
        }
        return engine;
    }

    EngineDescriptor declared;
    std::map<std::string, ProbeEvidence> probes;
    std::set<std::string> failStartFor;
    // What create does wrong for the engine `alterId`.
    std::string alterId;
    bool createNothing = false;
    std::function<void(LoggingEngine&)> alterEngine;
    std::shared_ptr<Log> log;
};

using ::Trelvik::Core::Testing::errorOf;

SystemSpec twoJorvEngines() {
    // "b" is declared first, so index 0 of the spec is "b", while resolving works in id order and
    // reaches "a" first.
    SpecBuilder b;
    b.engine("b", EngineKind::Jorv).input("in");
    b.engine("a", EngineKind::Jorv).output("out");
    b.connect("a_to_b", {"a", "out"}, {"b", "in"});
    return b.build();
}

TEST(Registry, RegistrationRefusals) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<IEngineFactory>()> second;  // registered after a jorv "scripted-v1"
        std::string message;
    };
    // Kind and identity must each be unique: other-v1 collides by kind alone, and the transformer
    // factory by identity alone. Both messages name the newcomer's identity.
    const Case cases[] = {
        {"null factory", [] { return nullptr; }, "cannot register null engine factory"},
        {"empty identity", [] { return std::make_shared<ScriptedFactory>(EngineKind::Transformer, ""); },
         "engine descriptor has invalid identity/version"},
        {"zero version",
         [] {
             auto factory = std::make_shared<ScriptedFactory>(EngineKind::Transformer, "other-v1");
             factory->declared.semanticApiVersion = 0;
             return factory;
         },
         "engine descriptor has invalid identity/version"},
        {"same kind, other identity",
         [] { return std::make_shared<ScriptedFactory>(EngineKind::Jorv, "other-v1"); },
         "duplicate engine type registration: other-v1"},
        {"same identity, other kind",
         [] { return std::make_shared<ScriptedFactory>(EngineKind::Transformer, "scripted-v1"); },
         "duplicate engine type registration: scripted-v1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registry registry;
        auto first = std::make_shared<ScriptedFactory>(EngineKind::Jorv);
        registry.registerEngineFactory(first);
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { registry.registerEngineFactory(c.second()); }),
                  c.message);
        // The refused registration left the registry as it was: the first factory still serves jorv, and
        // transformer is still free.
        registry.registerEngineFactory(std::make_shared<ScriptedFactory>(EngineKind::Transformer, "free-v1"));
        EXPECT_EQ(registry.resolve(twoJorvEngines()).engines.at(0).descriptor.identity, "scripted-v1");
    }
}

TEST(Registry, ClosesToRegistrationsOnlyAfterASuccessfulResolve) {
    Registry registry;
    registry.registerEngineFactory(std::make_shared<ScriptedFactory>(EngineKind::Jorv));
    SystemSpec unserved = SpecBuilder().engine("z", EngineKind::Zavk).output("out").build();
    // The engine is of kind zavk and the registry has a jorv factory alone, so this resolve fails
    // and must leave registration open.
    EXPECT_THROW(registry.resolve(unserved), std::invalid_argument);
    EXPECT_FALSE(registry.isResolved());
    registry.registerEngineFactory(std::make_shared<ScriptedFactory>(EngineKind::Zavk, "zavk-v1"));
    registry.resolve(unserved);
    EXPECT_TRUE(registry.isResolved());
    // The sync kind is still free, so the refusal comes from the closed state and not from a
    // duplicate. It is a logic_error, unlike the invalid_argument of bad registrations.
    EXPECT_EQ(errorOf<std::logic_error>([&] {
                  registry.registerEngineFactory(std::make_shared<ScriptedFactory>(EngineKind::Sync, "s"));
              }),
              "registry is immutable after resolve");
    // Resolving again is allowed and starts afresh.
    EXPECT_EQ(registry.resolve(unserved).engines.size(), 1u);
}

TEST(Registry, ResolveRefusals) {
    struct Case {
        const char* name;
        std::function<void(ScriptedFactory&, SystemSpec&)> arrange;
        std::string message;
    };
    // Replaces the list on engine 0, which is "a" in this test because it is declared first.
    auto require = [](SystemSpec& spec, std::vector<std::string> names) {
        spec.engines.at(0).requiredCapabilities = std::move(names);
    };
    const Case cases[] = {
        {"no factory for zavk",
         [](ScriptedFactory&, SystemSpec& spec) { spec.engines.at(0).kind = EngineKind::Zavk; },
         "missing engine factory for 'a'"},
        {"no factory for tool",
         [](ScriptedFactory&, SystemSpec& spec) { spec.engines.at(0).kind = EngineKind::Tool; },
         "missing engine factory for 'a'"},
        {"engines resolve in ascending id order",
         [](ScriptedFactory&, SystemSpec& spec) {
             spec.engines.at(0).kind = EngineKind::Tool;  // "a", declared first
             // Both engines now lack a factory, so the id in the message tells which was looked up
             // first; "Z" wins though it is declared last.
             spec.engines.push_back(spec.engines.at(0));
             spec.engines.back().id = "Z";  // sorts before "a" bytewise
         },
         "missing engine factory for 'Z'"},
        {"descriptor kind changed since registration",
         [](ScriptedFactory& factory, SystemSpec&) { factory.declared.kind = EngineKind::Transformer; },
         "engine 'a' semantic API version/type mismatch"},
        {"descriptor version differs from the spec",
         [](ScriptedFactory& factory, SystemSpec&) { factory.declared.semanticApiVersion = 2; },
         "engine 'a' semantic API version/type mismatch"},
        {"capability not in the descriptor",
         [&](ScriptedFactory&, SystemSpec& spec) { require(spec, {"vision"}); },
         "engine 'a' capability 'vision' is missing from descriptor"},
        {"not in the descriptor even though the probe is verified",
         [&](ScriptedFactory& factory, SystemSpec& spec) {
             factory.probes["vision"] = kExecute;
             require(spec, {"vision"});
         },
         "engine 'a' capability 'vision' is missing from descriptor"},
        {"listed but answered unsupported",
         [&](ScriptedFactory& factory, SystemSpec& spec) {
             // Listed in the descriptor but absent from probes, so the probe falls back to
             // kUnsupported.
             factory.declared.evidence["vision"] = kExecute;
             require(spec, {"vision"});
         },
         "engine 'a' capability 'vision' is not runtime_verified"},
        {"unverified before incomplete",
         [&](ScriptedFactory& factory, SystemSpec& spec) {
             // This evidence is unsupported as well as incomplete, so the message shows that the
             // status is checked before the fields.
             factory.probes["execute"] = {kProbeUnsupported, "", 0, ""};
             require(spec, {"execute"});
         },
         "engine 'a' capability 'execute' is not runtime_verified"},
        {"empty provider",
         [&](ScriptedFactory& factory, SystemSpec& spec) {
             // The status stays verified here, so the empty provider alone causes the refusal; the
             // next two cases do the same with version and detail.
             factory.probes["execute"].provider.clear();
             require(spec, {"execute"});
         },
         "engine 'a' capability 'execute' has incomplete probe evidence"},
        {"zero version",
         [&](ScriptedFactory& factory, SystemSpec& spec) {
             factory.probes["execute"].version = 0;
             require(spec, {"execute"});
         },
         "engine 'a' capability 'execute' has incomplete probe evidence"},
        {"empty detail",
         [&](ScriptedFactory& factory, SystemSpec& spec) {
             factory.probes["execute"].detail.clear();
             require(spec, {"execute"});
         },
         "engine 'a' capability 'execute' has incomplete probe evidence"},
        {"probe differs from the descriptor",
         [&](ScriptedFactory& factory, SystemSpec& spec) {
             // Version 2 is complete and verified on its own, and fails only because the
             // descriptor still says version 1.
             factory.probes["execute"].version = 2;
             require(spec, {"execute"});
         },
         "engine 'a' capability 'execute' has stale or mismatched probe evidence"},
        {"second capability fails after the first passed",
         [&](ScriptedFactory&, SystemSpec& spec) {
             require(spec, {"execute", "vision"});
         },
         "engine 'a' capability 'vision' is missing from descriptor"},
        {"declared adapter",
         [](ScriptedFactory&, SystemSpec& spec) {
             // A second builder supplies the adapter entry, and the connection is routed through
             // it. No adapter factory is registered, so the spec is valid but cannot be served.
             SpecBuilder b;
             b.adapter("cast", AdapterKind::Identity);
             spec.adapters = b.build().adapters;
             spec.connections.at(0).through = "cast";
         },
         "missing adapter factory for 'cast'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpecBuilder b;
        b.engine("a", EngineKind::Jorv).output("out");
        b.engine("b", EngineKind::Jorv).input("in");
        b.connect("a_to_b", {"a", "out"}, {"b", "in"});
        SystemSpec spec = b.build();
        auto factory = std::make_shared<ScriptedFactory>(EngineKind::Jorv);
        Registry registry;
        registry.registerEngineFactory(factory);
        // The change must come after registration: a factory whose kind changed earlier would be
        // registered as that kind, giving a missing factory instead of a mismatch.
        c.arrange(*factory, spec);
        // Shows that the spec itself is valid, so the message below comes from the registry's own
        // checks. The streamed part runs only on failure, when the list has a first entry.
        ASSERT_TRUE(validate(spec).empty()) << validate(spec).front().message;
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { registry.resolve(spec); }), c.message);
        EXPECT_FALSE(registry.isResolved());
    }
}

TEST(Registry, ResolveRaisesTheFirstValidationFinding) {
    SystemSpec spec = twoJorvEngines();
    spec.engines.at(0).id = "bad id";
    // The expected text is built from validate's own first finding, so the test fixes the path,
    // colon and message format without copying the wording.
    const std::vector<ValidationIssue> issues = validate(spec);
    ASSERT_FALSE(issues.empty());
    Registry registry;
    registry.registerEngineFactory(std::make_shared<ScriptedFactory>(EngineKind::Jorv));
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { registry.resolve(spec); }),
              issues.front().path + ": " + issues.front().message);
}

TEST(Registry, EvidenceOfAnEmptySystemIsItsGraphHashAlone) {
    const SystemSpec spec = SpecBuilder("empty").build();
    Registry registry;
    const ResolvedSystem resolved = registry.resolve(spec);
    const std::string expected = std::to_string(graphHash(spec)) + ";";
    EXPECT_EQ(capabilityEvidenceText(resolved), expected);
    EXPECT_EQ(resolved.capabilityEvidenceHash, stableHash64(expected));
    RunningSystem running = registry.instantiate(resolved, nullptr);
    ASSERT_TRUE(running.holdsSystem());
    EXPECT_TRUE(running->engines.empty());
    EXPECT_EQ(running->nextEpoch, 1u);
}

TEST(Registry, EvidenceTextOfOneEngine) {
    SystemSpec spec = SpecBuilder().engine("a", EngineKind::Jorv).output("out").build();
    spec.engines.at(0).requiredCapabilities = {"execute"};
    auto factory = std::make_shared<ScriptedFactory>(EngineKind::Jorv);
    // The expected text lists types and placements in ascending order, 4 before 6 and cuda before
    // host, although host is given first here.
    factory->declared.dtypes = {DType::Float32, DType::Float16};
    factory->declared.placements = {"host", "cuda"};
    factory->declared.evidence["alpha"] = {kProbeRuntimeVerified, "lab", 3, "a-detail"};
    PortSpec port;
    port.id = "p";
    port.direction = PortDirection::Output;
    port.schema = "Tensor/1";
    port.shape = {2, 3};
    port.clock = ClockDomain::Jorv;
    // The descriptor's port "p" differs from the spec's port "out", and resolve accepts that; the
    // evidence text carries the descriptor's port.
    factory->declared.ports = {port};
    Registry registry;
    registry.registerEngineFactory(factory);
    const ResolvedSystem resolved = registry.resolve(spec);

    // Capabilities appear as name=status:provider:version:detail. C entries cover what the
    // descriptor declares, so alpha is there, while R entries cover what the spec requires, here
    // execute alone. The shape {2, 3} becomes [2,3,] with a comma after each extent.
    const std::string expected = std::to_string(graphHash(spec)) + ";" +
                                 "E:a:scripted-v1:1:1:1;"
                                 "D:4;D:6;"
                                 "V:cuda;V:host;"
                                 "p:1:Tensor/1:6:2[2,3,];embedding=-;"
                                 "C:alpha=2:lab:3:a-detail;C:execute=2:scripted:1:scripted-detail;"
                                 "R:execute=2:scripted:1:scripted-detail;";
    EXPECT_EQ(capabilityEvidenceText(resolved), expected);
    EXPECT_EQ(resolved.capabilityEvidenceHash, stableHash64(expected));
}

TEST(Registry, EpochsFollowIdOrderAndRestartPerInstantiation) {
    SpecBuilder b;
    b.engine("c", EngineKind::Jorv).output("out");
    b.engine("b", EngineKind::Jorv).input("in");
    b.engine("a", EngineKind::Jorv).input("in");
    auto factory = std::make_shared<ScriptedFactory>(EngineKind::Jorv);
    Registry registry;
    registry.registerEngineFactory(factory);
    const ResolvedSystem resolved = registry.resolve(b.build());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The system from the previous round was torn down into the same log, so its stop and
        // destroy lines are dropped first.
        factory->log->clear();
        RunningSystem running = registry.instantiate(resolved, nullptr);
        EXPECT_EQ(*factory->log, (Log{"start a 1", "start b 2", "start c 3"}));
        EXPECT_EQ(running->engineEpoch("a"), 1u);
        EXPECT_EQ(running->engineEpoch("b"), 2u);
        EXPECT_EQ(running->engineEpoch("c"), 3u);
        EXPECT_EQ(&running->engine("b"), running->engines.at(1).engine.get());
        // Epochs 1 to 3 are used, and the next round starts at 1 again because the count belongs
        // to the running system.
        EXPECT_EQ(running->nextEpoch, 4u);
    }
}

TEST(Registry, InstantiateRefusesAChangedResolution) {
    struct Case {
        const char* name;
        std::function<void(ResolvedSystem&)> mutate;
    };
    const Case cases[] = {
        {"descriptor identity", [](ResolvedSystem& r) { r.engines.at(0).descriptor.identity = "other"; }},
        {"descriptor placements",
         [](ResolvedSystem& r) { r.engines.at(0).descriptor.placements.insert("cuda"); }},
        {"resolved probe",
         [](ResolvedSystem& r) { r.engines.at(0).resolvedEvidence["execute"].detail = "x"; }},
        {"engine config hash in the spec", [](ResolvedSystem& r) { r.spec.engines.at(0).configHash = "x"; }},
        {"connection delay in the spec", [](ResolvedSystem& r) { r.spec.connections.at(0).delayNs = 5; }},
        {"the stored hash", [](ResolvedSystem& r) { ++r.capabilityEvidenceHash; }},
    };
    SystemSpec spec = twoJorvEngines();
    spec.engines.at(0).requiredCapabilities = {"execute"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto factory = std::make_shared<ScriptedFactory>(EngineKind::Jorv);
        Registry registry;
        registry.registerEngineFactory(factory);
        ResolvedSystem resolved = registry.resolve(spec);
        c.mutate(resolved);
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { registry.instantiate(resolved, nullptr); }),
                  "resolved system manifest is stale or was mutated");
        // An engine that was started or destroyed would have written a line, so the empty log
        // shows that the refusal came before any engine existed.
        EXPECT_TRUE(factory->log->empty());
    }
}

TEST(Registry, InstantiateAcceptsChangesTheHashDoesNotCover) {
    Registry registry;
    registry.registerEngineFactory(std::make_shared<ScriptedFactory>(EngineKind::Jorv));
    ResolvedSystem resolved = registry.resolve(twoJorvEngines());
    // The source location is not part of what is hashed, so the manifest still counts as
    // unchanged.
    resolved.spec.engines.at(0).location = {"elsewhere.quelna", 9, 9};
    EXPECT_TRUE(registry.instantiate(resolved, nullptr).holdsSystem());
}

TEST(Registry, InstantiateRechecksTheFactories) {
    SystemSpec spec = twoJorvEngines();
    spec.engines.at(1).requiredCapabilities = {"execute"};  // engine "a"

    {
        SCOPED_TRACE("an unresolved registry");
        Registry fresh;
        Registry resolving;
        resolving.registerEngineFactory(std::make_shared<ScriptedFactory>(EngineKind::Jorv));
        const ResolvedSystem resolved = resolving.resolve(spec);
        // The resolution is intact, but this registry never resolved anything, and that is refused
        // with the same text as a mutated manifest.
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { fresh.instantiate(resolved, nullptr); }),
                  "resolved system manifest is stale or was mutated");
    }
    {
        SCOPED_TRACE("a probe that answers otherwise");
        auto factory = std::make_shared<ScriptedFactory>(EngineKind::Jorv);
        Registry registry;
        registry.registerEngineFactory(factory);
        const ResolvedSystem resolved = registry.resolve(spec);
        // The resolution and its hash still match each other, so this change is caught by asking
        // the probe again.
        factory->probes["execute"].detail = "changed";
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { registry.instantiate(resolved, nullptr); }),
                  "engine probe evidence changed after resolve: a.execute");
    }
    {
        SCOPED_TRACE("a descriptor that changed");
        auto factory = std::make_shared<ScriptedFactory>(EngineKind::Jorv);
        Registry registry;
        registry.registerEngineFactory(factory);
        const ResolvedSystem resolved = registry.resolve(spec);
        // Likewise invisible to the hash check; the descriptor has to be read again and compared
        // with the resolved one.
        factory->declared.descriptorFlag = false;
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { registry.instantiate(resolved, nullptr); }),
                  "engine factory changed after resolve: a");
    }
    {
        SCOPED_TRACE("a registry without a factory for the kind");
        Registry jorv;
        jorv.registerEngineFactory(std::make_shared<ScriptedFactory>(EngineKind::Jorv));
        const ResolvedSystem resolved = jorv.resolve(spec);
        Registry other;
        other.registerEngineFactory(std::make_shared<ScriptedFactory>(EngineKind::Transformer));
        // Resolving an empty system puts this registry in the resolved state, so the call below
        // gets past that check and reaches the lookup by kind.
        other.resolve(SpecBuilder("empty").build());
        EXPECT_EQ(errorOf<std::out_of_range>([&] { other.instantiate(resolved, nullptr); }),
                  "invalid map<K, T> key");
    }
}

TEST(Registry, ACreatedEngineMustMatchItsResolution) {
    struct Case {
        const char* name;
        std::function<void(ScriptedFactory&)> arrange;
        Log tail;  // the end of the lifecycle log
    };
    // In the first case no "b" exists, so there is no destroy line for it. In the others "b" is
    // created and compared before its start, so it is destroyed with neither a start nor a stop
    // line, and then "a" is stopped and destroyed.
    const Case cases[] = {
        {"no engine",
         [](ScriptedFactory& f) { f.createNothing = true; },
         {"start a 1", "stop a", "destroy a"}},
        {"other ports",
         [](ScriptedFactory& f) { f.alterEngine = [](LoggingEngine& e) { e.mutablePorts().clear(); }; },
         {"start a 1", "destroy b", "stop a", "destroy a"}},
        {"port location differs",
         [](ScriptedFactory& f) {
             // Even a port's source line counts in this comparison, although the hash leaves out
             // an engine's location.
             f.alterEngine = [](LoggingEngine& e) { e.mutablePorts().at(0).location.line += 1; };
         },
         {"start a 1", "destroy b", "stop a", "destroy a"}},
        {"other kind",
         [](ScriptedFactory& f) {
             f.alterEngine = [](LoggingEngine& e) { e.mutableDescriptor().kind = EngineKind::Sync; };
         },
         {"start a 1", "destroy b", "stop a", "destroy a"}},
        {"other version",
         [](ScriptedFactory& f) {
             f.alterEngine = [](LoggingEngine& e) { e.mutableDescriptor().semanticApiVersion = 7; };
         },
         {"start a 1", "destroy b", "stop a", "destroy a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto factory = std::make_shared<ScriptedFactory>(EngineKind::Jorv);
        // "b" comes second, so "a" is already running when the mismatch is found.
        factory->alterId = "b";
        Registry registry;
        registry.registerEngineFactory(factory);
        const ResolvedSystem resolved = registry.resolve(twoJorvEngines());
        // These switches act in create alone, so resolve and the checks at the start of
        // instantiate still pass.
        c.arrange(*factory);
        EXPECT_EQ(errorOf<std::runtime_error>([&] { registry.instantiate(resolved, nullptr); }),
                  "live engine descriptor/ports differ from resolved graph: b");
        EXPECT_EQ(*factory->log, c.tail);
    }
}

TEST(Registry, AStartFailureStopsEverythingStartedInReverse) {
    SpecBuilder b;
    for (const char* id : {"a", "b", "c", "d", "e"}) {
        b.engine(id, EngineKind::Jorv).output("out");
    }
    auto log = std::make_shared<Log>();
    auto factory = std::make_shared<ScriptedFactory>(EngineKind::Jorv, "scripted-v1", log);
    // "d" is fourth of five, so three engines are running when it fails and "e" is never reached.
    factory->failStartFor = {"d"};
    Registry registry;
    registry.registerEngineFactory(factory);
    const ResolvedSystem resolved = registry.resolve(b.build());

    EXPECT_EQ(errorOf<std::runtime_error>([&] { registry.instantiate(resolved, nullptr); }),
              "start refused: d");
    // The engine whose start threw is still stopped, and destroyed at once. The running ones are
    // then stopped in reverse and destroyed in id order; no line for "e" appears.
    EXPECT_EQ(*log, (Log{"start a 1", "start b 2", "start c 3", "start d 4", "stop d", "destroy d", "stop c",
                         "stop b", "stop a", "destroy a", "destroy b", "destroy c"}));
}

TEST(Registry, ARunningSystemStopsInReverseAndDestroysInOrder) {
    SpecBuilder b;
    for (const char* id : {"c", "a", "b"}) {
        b.engine(id, EngineKind::Jorv).output("out");
    }
    auto log = std::make_shared<Log>();
    RunningSystem running;
    {
        Registry registry;
        // The test keeps no pointer to this factory, so its release line depends on the registry
        // and the running system alone.
        registry.registerEngineFactory(
            std::make_shared<ScriptedFactory>(EngineKind::Jorv, "scripted-v1", log));
        running = registry.instantiate(registry.resolve(b.build()), nullptr);
    }
    // The registry is gone; the live engines alone keep the factory.
    log->clear();
    // Assigning an empty system tears down the old one within this statement, so the log is
    // complete before the checks below.
    running = RunningSystem();
    EXPECT_FALSE(running.holdsSystem());
    // The factory goes last, after the engines it created are destroyed; every stop comes before
    // the first destroy.
    EXPECT_EQ(*log, (Log{"stop c", "stop b", "stop a", "destroy a", "destroy b", "destroy c",
                         "release factory scripted-v1"}));
}

TEST(Registry, LookupsOfWhatIsNotRunning) {
    Registry registry;
    registry.registerEngineFactory(std::make_shared<ScriptedFactory>(EngineKind::Jorv));
    RunningSystem running = registry.instantiate(registry.resolve(twoJorvEngines()), nullptr);
    EXPECT_EQ(errorOf<std::out_of_range>([&] { running->engine("zz"); }), "unknown running engine 'zz'");
    // Ids are case-sensitive: "a" is running, "A" is not.
    EXPECT_EQ(errorOf<std::out_of_range>([&] { running->engineEpoch("A"); }), "unknown running engine 'A'");
    // "a" is a running engine, but adapters are looked up separately, so the name is unknown here.
    EXPECT_EQ(errorOf<std::out_of_range>([&] { running->adapter("a"); }), "unknown running adapter 'a'");
    EXPECT_EQ(errorOf<std::out_of_range>([&] { running->adapterEpoch("a"); }), "unknown running adapter 'a'");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
