/*
 * Drives a PublicSystem through verification, prepare, start and stop, and checks its state, its
 * error messages and what it tells its observer. The fake resolver registers a factory whose
 * engines do no work but count themselves in and out of the resolver's `running`, so a test can
 * see how many are live at any point. The recording observer keeps each event with the system name
 * and manifest path that came with it. Resolver and observer belong to the fixture, so they
 * outlive the systems that the tests create as locals.
 */
#include "app/run/public_system.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/registry.hpp"
#include "orchestration/tensor_store.hpp"
#include "support/null_engine.hpp"
#include "support/scratch_directory.hpp"
#include "support/spec_builder.hpp"
#include "system_files.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Core::Testing::ScratchDirectory;
using Testing::SpecBuilder;

// An engine that only knows whether it runs; a start may be made to fail.
class LifecycleEngine final : public Testing::NullEngine {
public:
    LifecycleEngine(EngineDescriptor descriptor, std::vector<PortSpec> ports, bool failStart, int& running)
        : NullEngine(std::move(descriptor), std::move(ports)), failStart_(failStart), running_(running) {}
    // Destruction counts a started engine out too, so the int behind `running_` must outlive the
    // engine.
    ~LifecycleEngine() override { stop(); }

    // The throw comes before the count, so a refused start leaves `running_` untouched and a later
    // stop() has nothing to undo.
    void start(std::uint64_t) override {
        if (failStart_) {
            throw std::runtime_error("engine refused to start");
        }
        started_ = true;
        ++running_;
    }
    void stop() noexcept override {
        // The flag makes stop() idempotent: without it, an explicit stop followed by the
        // destructor would decrement twice, and two engines would end at -2 instead of 0.
        if (started_) {
            started_ = false;
            --running_;
        }
    }

private:
    bool failStart_;
    int& running_;
    bool started_ = false;
};

class LifecycleFactory final : public IEngineFactory {
public:
    LifecycleFactory(std::string failingEngine, int& running)
        : failingEngine_(std::move(failingEngine)), running_(running) {
        descriptor_.identity = "lifecycle-test";
        descriptor_.semanticApiVersion = 1;
    }
    EngineDescriptor descriptor() const override { return descriptor_; }
    ProbeEvidence probeCapability(std::string_view) const override { return {3, "test", 1, "unsupported"}; }
    std::unique_ptr<IEngine> create(const EngineSpec& spec, TensorStore* const&) override {
        // Only the engine whose id equals the failing name refuses to start; the others share the
        // same counter and start normally.
        return std::make_unique<LifecycleEngine>(descriptor_, spec.ports, spec.id == failingEngine_,
                                                 running_);
    }

private:
    EngineDescriptor descriptor_;
    std::string failingEngine_;
    int& running_;
};

class FakeResolver final : public ISystemArtifactResolver {
public:
    void registerFactories(const SystemSpec&, const VerifiedSystemArtifacts& artifacts,
                           Registry& registry) override {
        ++calls;
        seenEngines = artifacts.engines.size();
        // The failing name is copied into the factory here, so a test must set `failingEngine`
        // before this call. The counter is passed by reference and stays live.
        registry.registerEngineFactory(std::make_shared<LifecycleFactory>(failingEngine, running));
    }
    std::string failingEngine;
    int calls = 0;
    std::size_t seenEngines = 0;
    int running = 0;
};

// The three vectors grow together, so index i in each describes the same notification.
class RecordingObserver final : public IPublicSystemObserver {
public:
    void onStatus(const SystemSpec& spec, const VerifiedSystemArtifacts& artifacts,
                  const PublicSystemEvent& event) override {
        events.push_back(event);
        systems.push_back(spec.name);
        manifests.push_back(artifacts.manifestPath);
    }
    std::vector<PublicSystemEvent> events;
    std::vector<std::string> systems;
    std::vector<std::filesystem::path> manifests;
};

// The expected events carry the exact message texts, so rewording a status message in PublicSystem
// means changing it here as well.
const PublicSystemEvent kVerified{PublicSystemState::ArtifactsVerified, "artifacts verified"};
const PublicSystemEvent kPrepared{PublicSystemState::Prepared, "factories and capability evidence resolved"};
const PublicSystemEvent kRunning{PublicSystemState::Running, "all engines and adapters started"};
const PublicSystemEvent kStopped{PublicSystemState::Stopped, "all engines and adapters stopped"};
const PublicSystemEvent kPrepareFailed{PublicSystemState::Failed, "prepare failed before engine start"};
const PublicSystemEvent kStartFailed{PublicSystemState::Failed,
                                     "start failed and partial lifecycle was rolled back"};

// Passes only if the action throws Error, or a type derived from it, with exactly this message. An
// exception of another type is not caught here and fails the test by escaping.
template <typename Error, typename Action>
void expectError(Action&& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

class PublicSystemTest : public ::testing::Test {
protected:
    PublicSystemTest() {
        // "b" is declared before "a" and feeds it, yet the tests expect "a" to get epoch 1 and "b"
        // epoch 2, so epochs follow neither declaration order nor the direction of the wire.
        builder.engine("b").output("out").engine("a").input("in");
        builder.connect("wire", {"b", "out"}, {"a", "in"});
    }
    // The manifest describes the builder's spec at the moment of the call. Changes meant to be
    // covered by it must be made before, as the adapter test does.
    std::filesystem::path manifest() { return Testing::writeSystemArtifacts(scratch, builder.build(), {}); }

    ScratchDirectory scratch;
    SpecBuilder builder;
    FakeResolver resolver;
    RecordingObserver observer;
    TensorStore store{TensorStoreConfig{"test", 1024, 1, nullptr}};
};

TEST_F(PublicSystemTest, AManifestThatFailsVerificationBuildsNothingAndTellsNobody) {
    const std::filesystem::path path = manifest();
    // Renaming after the manifest is written makes the spec differ from what the manifest
    // describes, so the constructor must throw before any event is sent.
    builder.spec().name = "renamed";
    EXPECT_THROW(PublicSystem(builder.build(), path, resolver, &observer), std::invalid_argument);
    EXPECT_TRUE(observer.events.empty());
}

TEST_F(PublicSystemTest, RunsThroughItsStatesAndTellsTheObserverEachOne) {
    const std::filesystem::path path = manifest();
    {
        PublicSystem system(builder.build(), path, resolver, &observer);
        EXPECT_EQ(system.statusLog(), std::vector<PublicSystemEvent>{kVerified});
        // Calls made in the wrong state must throw and leave the state as it was; the event list
        // at the end shows that none of them added an entry.
        expectError<std::logic_error>([&] { system.resolvedSystem(); }, "public system is not prepared");
        expectError<std::logic_error>([&] { system.start(&store); },
                                      "public system must be prepared before start");
        system.stop();  // before start: nothing happens

        system.prepare();
        // Two engines were seen, so the resolver received the verified artifacts of the whole
        // system.
        EXPECT_EQ(resolver.seenEngines, 2u);
        expectError<std::logic_error>([&] { system.prepare(); }, "public system can only be prepared once");
        EXPECT_EQ(system.state(), PublicSystemState::Prepared);
        expectError<std::logic_error>([&] { system.liveSystem(); }, "public system is not running");

        system.start(&store);
        EXPECT_EQ(resolver.running, 2);
        EXPECT_EQ(system.liveSystem().engineEpoch("a"), 1u);
        EXPECT_EQ(system.liveSystem().engineEpoch("b"), 2u);
        expectError<std::logic_error>([&] { system.start(&store); },
                                      "public system must be prepared before start");

        system.stop();
        // The second stop must be silent: the expected events hold a single kStopped, and the
        // count stays at 0.
        system.stop();
        EXPECT_EQ(resolver.running, 0);
        // Stopping ends access to the live system but keeps the resolved one readable, and it does
        // not make the system preparable again.
        EXPECT_EQ(system.resolvedSystem().engines.size(), 2u);
        expectError<std::logic_error>([&] { system.liveSystem(); }, "public system is not running");
        expectError<std::logic_error>([&] { system.prepare(); }, "public system can only be prepared once");
    }
    const std::vector<PublicSystemEvent> expected{kVerified, kPrepared, kRunning, kStopped};
    EXPECT_EQ(observer.events, expected);
    // One entry for each of the four events, all with the same name and manifest path.
    EXPECT_EQ(observer.systems, std::vector<std::string>(4, builder.build().name));
    EXPECT_EQ(observer.manifests, std::vector<std::filesystem::path>(4, path));
    // prepare() was called three times, but the two rejected calls never reached the resolver.
    EXPECT_EQ(resolver.calls, 1);
}

// No explicit stop here: leaving the scope has to stop both engines and still report kStopped to
// the observer.
TEST_F(PublicSystemTest, DestroyingARunningSystemStopsItFirst) {
    const std::filesystem::path path = manifest();
    {
        PublicSystem system(builder.build(), path, resolver, &observer);
        system.prepare();
        system.start(&store);
        EXPECT_EQ(resolver.running, 2);
    }
    EXPECT_EQ(resolver.running, 0);
    EXPECT_EQ(observer.events.back(), kStopped);
}

TEST_F(PublicSystemTest, ADeclaredAdapterFailsPrepareWithTheRegistryMessage) {
    builder.adapter("lift");
    // Routes the only connection, "wire", through the adapter. FakeResolver registers just an
    // engine factory, so resolution must fail on "lift".
    builder.spec().connections[0].through = "lift";
    PublicSystem system(builder.build(), manifest(), resolver, &observer);
    expectError<std::invalid_argument>([&] { system.prepare(); }, "missing adapter factory for 'lift'");
    EXPECT_EQ(system.statusLog().back(), kPrepareFailed);
    EXPECT_EQ(observer.events.back(), kPrepareFailed);
    // A failed prepare is final: it can be neither retried nor followed by a start.
    expectError<std::logic_error>([&] { system.prepare(); }, "public system can only be prepared once");
    expectError<std::logic_error>([&] { system.start(&store); },
                                  "public system must be prepared before start");
}

TEST_F(PublicSystemTest, AFailedStartRollsBackWhatStartedAndKeepsTheResolution) {
    // Set before prepare(), because the factory takes its own copy of the name. "b" is the engine
    // that gets the second epoch in a successful run.
    resolver.failingEngine = "b";
    PublicSystem system(builder.build(), manifest(), resolver, &observer);
    system.prepare();
    expectError<std::runtime_error>([&] { system.start(&store); }, "engine refused to start");
    // Zero means that whatever had started was stopped again before the exception reached the
    // caller.
    EXPECT_EQ(resolver.running, 0);
    EXPECT_EQ(observer.events, (std::vector<PublicSystemEvent>{kVerified, kPrepared, kStartFailed}));
    EXPECT_EQ(system.resolvedSystem().engines.size(), 2u);
    // After the rollback there is nothing left to stop, so the event count stays at three, with no
    // kStopped after kStartFailed.
    system.stop();
    EXPECT_EQ(observer.events.size(), 3u);
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
