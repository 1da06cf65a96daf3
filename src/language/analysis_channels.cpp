// The channel, competition, plasticity and chemistry checks: every consumed channel has a publisher
// and every published one a consumer, all publishers of a channel agree on its flow, competitions
// enlist declared instances, plasticity rules name known symbols, and every chemistry reference names
// a declared neuromodulator.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "language/analysis_text.hpp"
#include "language/analysis_walkers.hpp"
#include "language/semantic_analyzer.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using NameSet = std::set<std::string, std::less<>>;

// Handler events the runtime raises itself, so they need no publisher. A function-local constant: built
// once on first use (safely when two analyzers start together), released at exit.
const NameSet& builtinHandlerEvents() {
    static const NameSet kEvents{"fire", "winner", "ignition"};
    return kEvents;
}

// The flow list is never empty once recorded, because record adds a flow directly after creating
// the entry. The context is that of the first publisher, which the unused channel warning names.
struct Publishers {
    std::vector<FlowType> flows;  // in recording order
    std::string firstContext;
};

// The published channels, visited in the order each was first recorded, so the findings about them
// follow the source and not a hash.
struct ChannelRecorder {
    using Map = std::map<std::string, Publishers, std::less<>>;
    // The order list holds iterators into this map. Inserting into or moving a std::map keeps them
    // valid, but a copied recorder would have iterators into the original's map, and erasing an
    // entry would leave one dangling.
    Map publishers;
    std::vector<Map::const_iterator> order;

    // A channel published by source a and then by module b gives one map entry with two flows, one
    // place in the order, and a's label as its context.
    void record(const std::string& channel, FlowType flow, std::string_view context) {
        const auto [entry, inserted] = publishers.try_emplace(channel);
        if (inserted) {
            entry->second.firstContext = context;
            order.push_back(entry);
        }
        entry->second.flows.push_back(flow);
    }
};

// One entry per consuming place, with duplicates kept, so that each place can be named in its own
// error.
struct Subscription {
    std::string channel;
    std::string context;
};

template <typename Scope>
void recordPublishers(ChannelRecorder& recorder, const std::vector<Scope>& scopes,
                      std::string_view kindWord) {
    for (const Scope& scope : scopes) {
        const std::string label = scopeLabel(kindWord, scope.name);
        for (const PublishDecl& publish : scope.publishes) {
            recorder.record(publish.channel, publish.flow, label);
        }
    }
}

// Each scope's subscriptions, then its clamps, then (for modules) its handlers of non-builtin events.
template <typename Scope>
void recordSubscriptions(std::vector<Subscription>& subscriptions, const std::vector<Scope>& scopes,
                         std::string_view kindWord) {
    for (const Scope& scope : scopes) {
        const std::string label = scopeLabel(kindWord, scope.name);
        for (const std::string& channel : scope.subscribes) {
            subscriptions.push_back({channel, label});
        }
        // The requires tests let one template serve scope types that have no clamps or handlers,
        // since the branch is then discarded at compile time. Renaming either member would
        // silently drop its subscriptions instead of failing to compile.
        if constexpr (requires { scope.clamps; }) {
            for (const ClampDecl& clamp : scope.clamps) {
                subscriptions.push_back({clamp.channel, label + " clamp"});
            }
        }
        if constexpr (requires { scope.handlers; }) {
            for (const OnEventDecl& handler : scope.handlers) {
                // A handler of a builtin event is not recorded at all, so it neither needs a
                // publisher nor counts as a consumer of a channel with the same name.
                if (!builtinHandlerEvents().contains(handler.event)) {
                    subscriptions.push_back({handler.event, label + " on " + handler.event});
                }
            }
        }
    }
}

// The sequence of scope kinds decides which publisher counts as first, and so which one a warning
// names. Events come last and publish a channel of their own name, so a population publishing that
// name with a flow other than Event causes a flow conflict.
ChannelRecorder recordAllPublishers(const Program& program) {
    ChannelRecorder recorder;
    recordPublishers(recorder, program.sources, "source");
    recordPublishers(recorder, program.populations, "population");
    recordPublishers(recorder, program.circuits, "circuit");
    recordPublishers(recorder, program.modules, "module");
    recordPublishers(recorder, program.brains, "brain");
    for (const EventDecl& event : program.events) {
        recorder.record(event.name, FlowType::Event, scopeLabel("event", event.name));
    }
    return recorder;
}

// Names from all scopes go into one set without their scope, so a competition participant may be
// an instance from any of them.
template <typename Scope>
void insertUseNames(NameSet& names, const std::vector<Scope>& scopes) {
    for (const Scope& scope : scopes) {
        for (const UseDecl& use : scope.uses) {
            names.insert(use.name);
        }
    }
}

// Comparing with the first flow is enough, as equality with it makes all of them equal. An empty
// list agrees, and front is then never called.
bool flowsAgree(const std::vector<FlowType>& flows) {
    for (const FlowType flow : flows) {
        if (flow != flows.front()) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Publishers, subscriptions and expression names are all gathered before any check, so a channel
// may be used ahead of its declaration. Conflicting flows and missing publishers are errors, while
// a channel that nobody consumes is only a warning.
void SemanticAnalyzer::checkChannels() {
    const ChannelRecorder recorder = recordAllPublishers(program);
    std::vector<Subscription> subscriptions;
    recordSubscriptions(subscriptions, program.sources, "source");
    recordSubscriptions(subscriptions, program.populations, "population");
    recordSubscriptions(subscriptions, program.circuits, "circuit");
    recordSubscriptions(subscriptions, program.modules, "module");
    recordSubscriptions(subscriptions, program.brains, "brain");
    NameRoots referenced;
    collectNameRoots(program, referenced);

    for (const auto& channel : recorder.order) {
        if (!flowsAgree(channel->second.flows)) {
            error(joinText({"kanal '", channel->first, "' ma nekonzistentni flow_type mezi publishery"}));
        }
    }
    NameSet subscribed;
    // Reports per subscription, not per channel: two scopes subscribing to the same unpublished
    // channel give two errors, each with its own context.
    for (const Subscription& subscription : subscriptions) {
        subscribed.insert(subscription.channel);
        if (!recorder.publishers.contains(subscription.channel)) {
            error(joinText({subscription.context, ": kanal '", subscription.channel,
                            "' nikdo nepublikuje (visici subscribe/clamp)"}));
        }
    }
    for (const auto& channel : recorder.order) {
        // A channel also counts as consumed when its name is among the collected name roots, so
        // reading it in an expression is enough to avoid the warning.
        if (!subscribed.contains(channel->first) && !referenced.contains(channel->first)) {
            warning(joinText({channel->second.firstContext, ": kanal '", channel->first,
                              "' nikdo neodebira (mrtvy publish)"}));
        }
    }
}

// Checks both directions: what networks and brains compete in against the declared competitions,
// and the participants of each competition against the use instances. Both name sets are complete
// before the first check, so declaration order is irrelevant.
void SemanticAnalyzer::checkCompetitions() {
    NameSet competitions;
    for (const CompetitionDecl& competition : program.competitions) {
        competitions.insert(competition.name);
    }
    NameSet instances;
    insertUseNames(instances, program.circuits);
    insertUseNames(instances, program.modules);
    insertUseNames(instances, program.networks);
    insertUseNames(instances, program.brains);
    for (const NetworkDecl& network : program.networks) {
        checkCompetes(competitions, network.competes, scopeLabel("network", network.name));
    }
    for (const BrainDecl& brain : program.brains) {
        checkCompetes(competitions, brain.competes, scopeLabel("brain", brain.name));
    }
    for (const CompetitionDecl& competition : program.competitions) {
        for (const std::string& participant : competition.participants) {
            if (!instances.contains(participant)) {
                error(joinText({"competition '", competition.name, "': participant '", participant,
                                "' neni deklarovana instance (use ... as ", participant, ")"}));
            }
        }
    }
}

// The allowed symbols are the four fixed names plus every published channel, which includes
// declared events. They are shared by all plasticities.
void SemanticAnalyzer::checkPlasticityRules() {
    NameSet allowed{"pre", "post", "weight", "chemistry"};
    // The temporary recorder lives through the loop because the range names its data member
    // directly. Reaching the map through an accessor function would not extend that lifetime
    // before C++23.
    for (const auto& [channel, publishers] : recordAllPublishers(program).publishers) {
        allowed.insert(channel);
    }
    for (const PlasticityDecl& plasticity : program.plasticities) {
        const std::string label = scopeLabel("plasticity", plasticity.name);
        std::vector<const Expr*> names;
        for (const PlasticityRule& rule : plasticity.rules) {
            collectNames(rule.condition.get(), names);
            for (const Statement& statement : rule.statements) {
                collectNames(statement.value.get(), names);
                collectNames(statement.call.get(), names);
            }
        }
        for (const Expr* name : names) {
            // Only the first part of a path is tested. For example, chemistry.x passes here
            // whatever x is, and checkChemistry decides whether x is declared.
            if (!name->path.empty() && !allowed.contains(name->path.front())) {
                error(joinText({label, ": neznamy symbol '", name->path.front(),
                                "' (dovoleno: pre, post, weight, chemistry, kanaly)"}));
            }
        }
        for (const PlasticityLimit& limit : plasticity.limits) {
            // Limits have a narrower list than rules: chemistry and channels may be read in a rule
            // but cannot be limited.
            if (limit.variable != "weight" && limit.variable != "pre" && limit.variable != "post") {
                error(joinText({label, ": 'limit ", limit.variable, "' ", kEmDash,
                                " omezovat lze jen weight/pre/post"}));
            }
        }
    }
}

// Modulators of all chemistry blocks are merged into one set, so a reference may name a modulator
// from any block, declared before or after it.
void SemanticAnalyzer::checkChemistry() {
    NameSet modulators;
    for (const ChemistryDecl& chemistry : program.chemistries) {
        for (const StateVarDecl& modulator : chemistry) {
            modulators.insert(modulator.name);
        }
    }
    std::vector<const Expr*> names;
    collectNameNodes(program, names);
    for (const Expr* name : names) {
        if (name->path.empty() || name->path.front() != "chemistry") {
            continue;
        }
        // The bare name has to be handled first, because the next branch reads the second path
        // element. Elements after the second are not examined, so chemistry.x.y is judged by x
        // alone.
        if (name->path.size() == 1) {
            error("'chemistry' bez nazvu neuromodulatoru");
        } else if (!modulators.contains(name->path[1])) {
            error(joinText({"neznamy neuromodulator 'chemistry.", name->path[1], "'"}));
        }
    }
}

}  // namespace Trelvik::Core::Quelna
