// Scope instantiation: one scope's groups, then its instances (each fully, depth first), then its
// connections (each followed by its adapter), then its exposed ports. Names are qualified by the
// instance path; the top scope's prefix is empty, so neurons read like pop.n[3].
//
// A scope already being instantiated further out (a scope that uses itself, directly or through
// others) is cut off with a warning, as is nesting deeper than kMaxNestingDepth instances.

#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>

#include "language/dotted_path.hpp"
#include "language/nesting_limit.hpp"
#include "language/topology_builder.hpp"
#include "language/topology_random.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// Learning rate given to both projections of an adapter; a declaration cannot override it.
constexpr double kAdapterLearningRate = 0.02;

// Returns null for an unknown name, so callers must test the result before using it. The pointer
// refers to the declaration itself, not to a copy.
template <typename Declaration>
const Declaration* lookUp(const std::unordered_map<std::string_view, const Declaration*>& table,
                          const std::string& name) {
    const auto found = table.find(name);
    return found == table.end() ? nullptr : found->second;
}

// An empty prefix adds no leading dot: ("", "pop") gives "pop", and ("pop", "n") gives "pop.n".
std::string qualify(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
}

std::string_view levelWord(UseLevel level) {
    switch (level) {
        case UseLevel::Population:
            return "population";
        case UseLevel::Circuit:
            return "circuit";
        case UseLevel::Module:
            return "module";
        case UseLevel::Network:
            return "network";
        case UseLevel::Construct:
            return "construct";
        case UseLevel::Controller:
            return "controller";
        default:
            return "neuron";
    }
}

// The range {5, 3} appends 5, 6 and 7; an empty range appends nothing.
void appendRange(std::vector<std::int32_t>& positions, GroupRange range) {
    for (std::int32_t i = 0; i < range.count; ++i) {
        positions.push_back(range.first + i);
    }
}

}  // namespace

// Gives the different declaration types one common shape, so that instantiateScope needs no case
// for each level. The table is chosen by level, so equal names at different levels stay apart. An
// unknown name or a level without a body, such as a neuron, gives nullopt.
std::optional<TopologyBuilder::ScopeBody> TopologyBuilder::findScope(UseLevel level,
                                                                     const std::string& name) const {
    const auto body = [](const auto* declaration) -> std::optional<ScopeBody> {
        using Declaration = std::remove_cvref_t<decltype(*declaration)>;
        // The null test must come before the first member access, because lookUp returns null for
        // an unknown name.
        if (declaration == nullptr) {
            return std::nullopt;
        }
        ScopeBody scope;
        scope.connects = declaration->connects;
        // Declaration types differ in the lists they have. A missing list is dropped at compile
        // time and its part of the scope keeps its default value.
        if constexpr (requires { declaration->groups; }) {
            scope.groups = declaration->groups;
        }
        if constexpr (requires { declaration->uses; }) {
            scope.uses = declaration->uses;
        }
        if constexpr (requires { declaration->exposes; }) {
            scope.exposes = declaration->exposes;
        }
        if constexpr (std::is_same_v<Declaration, ModuleDecl>) {
            // This points into the declaration, which must therefore outlive the scope body.
            scope.polarize = declaration->polarize ? &*declaration->polarize : nullptr;
        }
        return scope;
    };
    switch (level) {
        case UseLevel::Population:
            return body(lookUp(populations_, name));
        case UseLevel::Circuit:
            return body(lookUp(circuits_, name));
        case UseLevel::Module:
            return body(lookUp(modules_, name));
        case UseLevel::Network:
            return body(lookUp(networks_, name));
        case UseLevel::Construct:
            return body(lookUp(constructs_, name));
        case UseLevel::Controller:
            return body(lookUp(controllers_, name));
        default:
            return std::nullopt;
    }
}

ScopeMap TopologyBuilder::instantiateScope(UseLevel level, const std::string& name, const std::string& prefix,
                                           std::int32_t unit, bool newUnits) {
    // The polarize values are builder state, so they are reset first; otherwise a scope without
    // its own would inherit those of whichever module ran last.
    applyPolarize(nullptr);
    const std::optional<ScopeBody> body = findScope(level, name);
    if (!body || !enterScope(level, name, prefix)) {
        return {};
    }
    applyPolarize(body->polarize);
    ScopeMap scope;
    // Groups come before the instances because instantiating a child overwrites the polarize
    // values that apply to this scope's neurons.
    for (const NeuronGroupDecl& group : body->groups) {
        scope[group.name] = applyGroupParameters(group, qualify(prefix, group.name), unit);
    }
    for (const UseDecl& use : body->uses) {
        instantiateUse(use, prefix, unit, newUnits, scope);
    }
    // The edges can be reserved only now, since a connection may name groups and ports that the
    // instances above have just added to the map.
    reserveScopeEdges(body->connects, scope);
    for (const ConnectDecl& connect : body->connects) {
        connectScope(connect, prefix, scope);
    }
    // Ports are added after the connections, so this scope's own connections cannot name them. A
    // port that shares a group's name changes only what the parent sees.
    for (const ExposeDecl& expose : body->exposes) {
        exposePort(expose, scope);
    }
    // Matches the push in enterScope. The early return above needs no pop, because a refused scope
    // was never pushed.
    activeScopes_.pop_back();
    return scope;
}

// Marks the scope as being instantiated, unless that would recurse without end or too deep.
bool TopologyBuilder::enterScope(UseLevel level, const std::string& name, const std::string& prefix) {
    const auto context = [&] { return std::string(levelWord(level)) + " '" + name + "'"; };
    // Level and name are compared together, so a circuit may contain a population of the same name
    // without counting as recursion.
    for (const auto& [activeLevel, activeName] : activeScopes_) {
        if (activeLevel == level && activeName == name) {
            warn(context() + " pouziva sam sebe -> instance '" + prefix + "' vynechana");
            return false;
        }
    }
    // The stack holds the enclosing scopes, the top one included. With kMaxNestingDepth of them
    // active, one more is refused.
    if (activeScopes_.size() >= static_cast<std::size_t>(kMaxNestingDepth)) {
        warn(context() + ": instance vnorene hloubeji nez " + std::to_string(kMaxNestingDepth) +
             " urovni -> instance '" + prefix + "' vynechana");
        return false;
    }
    activeScopes_.emplace_back(level, name);  // `name` outlives the instantiation
    return true;
}

void TopologyBuilder::applyPolarize(const PolarizeDecl* polarize) {
    polarizeAlpha_ = 0.0;
    polarizeEta_ = 0.15;
    polarizeMu_ = 0.0;
    if (polarize == nullptr) {
        return;
    }
    bool ok = true;  // a part that is not constant counts as 0
    polarizeAlpha_ = polarize->alpha ? evaluateConstant(polarize->alpha.get(), ok) : 0.5;
    polarizeEta_ = polarize->eta ? evaluateConstant(polarize->eta.get(), ok) : 0.15;
    polarizeMu_ = polarize->mu ? evaluateConstant(polarize->mu.get(), ok) : 0.0;
}

// Builds one instance and merges its names into the parent's map. The parameter stack and the
// learning owner are set for the time of the child's instantiation and put back afterwards, so the
// sibling that follows sees the parent's state.
void TopologyBuilder::instantiateUse(const UseDecl& use, const std::string& prefix, std::int32_t unit,
                                     bool newUnits, ScopeMap& scope) {
    // The nesting limit alone does not bound the work: if each scope uses the next one twice, the
    // instances double at every level. This count covers the whole build and includes instances
    // that are later cut off.
    if (++instanceCount_ > kMaxScopeInstances) {
        throw std::length_error("topology exceeds " + std::to_string(kMaxScopeInstances) +
                                " scope instances");
    }
    // Nested calls below pass false for newUnits, so everything inside this instance shares its
    // unit number.
    const std::int32_t instanceUnit = newUnits ? unitCounter_++ : unit;
    const bool parameterised = use.level == UseLevel::Construct || use.level == UseLevel::Controller;
    if (parameterised) {
        std::unordered_map<std::string, double> parameters = bindParameters(use);
        parameterStack_.push_back(std::move(parameters));
    }
    const std::string instance = qualify(prefix, use.name);
    // Instances of other levels leave the owner alone, so a circuit inside a controller still
    // learns on behalf of that controller.
    std::string outerOwner = learningOwner_;
    if (use.level == UseLevel::Controller) {
        learningOwner_ = instance;
    }
    // Neurons and edges are only appended, so these two marks, taken before the child is built,
    // later delimit exactly what it created.
    const std::size_t firstEdge = topology_->edges.size();
    const std::int32_t firstNeuron = neuronCount_;

    const ScopeMap child = instantiateScope(use.level, use.type, instance, instanceUnit, false);
    if (use.level == UseLevel::Controller) {
        topology_->controllers.push_back(controllerRecord(use, instance, child, firstEdge));
    } else if (use.level == UseLevel::Construct) {
        TopologyConstruct record{use.type, instance, {}, {}};
        // With 10 neurons before the child and 14 after it, this records 10 to 13. Neurons of
        // nested instances and adapter bottlenecks fall in the same range.
        appendRange(record.neurons, {firstNeuron, neuronCount_ - firstNeuron});
        appendRange(record.edges, {static_cast<std::int32_t>(firstEdge),
                                   static_cast<std::int32_t>(topology_->edges.size() - firstEdge)});
        topology_->constructs.push_back(std::move(record));
    }
    learningOwner_ = std::move(outerOwner);
    // Names gain one part per level: "input" of instance "sensor" becomes "sensor.input" here and
    // "eye.sensor.input" once the parent is itself merged as "eye". A child that was cut off
    // returns an empty map, so connections to it find no endpoint.
    for (const auto& [name, range] : child) {
        scope[use.name + "." + name] = range;
    }
    if (parameterised) {
        parameterStack_.pop_back();
    }
}

// Defaults of the declaration, replaced by the instance's constant arguments. Both are evaluated
// against the enclosing instances' parameters, before the new map is pushed.
std::unordered_map<std::string, double> TopologyBuilder::bindParameters(const UseDecl& use) {
    // Stays empty when the type is unknown, and the arguments below are then bound on their own.
    std::span<const ParameterDecl> declared;
    if (const ConstructDecl* construct =
            use.level == UseLevel::Construct ? lookUp(constructs_, use.type) : nullptr) {
        declared = construct->parameters;
    } else if (const ControllerDecl* controller =
                   use.level == UseLevel::Controller ? lookUp(controllers_, use.type) : nullptr) {
        declared = controller->parameters;
    }
    std::unordered_map<std::string, double> parameters;
    for (const ParameterDecl& parameter : declared) {
        bool ok = true;
        const double value =
            parameter.defaultValue ? evaluateConstant(parameter.defaultValue.get(), ok) : 0.0;
        // A parameter with a missing or non-constant default gets no entry at all, which differs
        // from being bound to 0.
        if (parameter.defaultValue && ok) {
            parameters[parameter.name] = value;
        }
    }
    // Arguments run after the defaults so that they win: a default of 2 with an argument of 5
    // gives 5, while a non-constant argument leaves the 2 in place and warns.
    for (const ParamBinding& binding : use.arguments) {
        bool ok = true;
        const double value = evaluateConstant(binding.value.get(), ok);
        if (ok) {
            parameters[binding.name] = value;
        } else {
            warn("nekonstantni argument '" + binding.name + "' u instance '" + use.name + "'");
        }
    }
    return parameters;
}

// Must run after the controller's scope has been built, because it reads the finished name map and
// scans the edges that were added since firstEdge.
TopologyController TopologyBuilder::controllerRecord(const UseDecl& use, const std::string& instance,
                                                     const ScopeMap& child, std::size_t firstEdge) const {
    TopologyController record{use.type, instance, {}, {}, {}, {}, {}};
    for (const auto& [name, range] : child) {
        // A dotted name belongs to a nested instance, so its neurons are not counted as the
        // controller's own.
        if (name.find('.') == std::string::npos) {
            appendRange(record.ownNeurons, range);
        }
    }
    const ControllerDecl* declaration = lookUp(controllers_, use.type);
    const std::span<const PortDecl> ports =
        declaration != nullptr ? std::span<const PortDecl>(declaration->ports) : std::span<const PortDecl>();
    std::unordered_set<std::int32_t> seen;
    for (const PortDecl& port : ports) {
        const auto found = child.find(port.name);
        if (port.direction != PortRole::Control || found == child.end()) {
            continue;
        }
        std::vector<std::int32_t> members;
        appendRange(members, found->second);
        for (std::int32_t neuron : members) {
            // Two control ports may cover the same neuron; insert reports whether it is new, which
            // keeps the list free of repeats without sorting it.
            if (seen.insert(neuron).second) {
                record.controlNeurons.push_back(neuron);
            }
        }
        // Both lists grow together, so the same index means the same port in each. A topK of 3 is
        // stored as 3, and 0 stores the size of the port's group. The limit is applied at 64 bits,
        // before the cast.
        if (port.controlKind == "select") {
            record.selectGroups.push_back(std::move(members));
            record.selectActive.push_back(port.topK > 0 ? static_cast<std::int32_t>(std::min<std::int64_t>(
                                                              port.topK, kMaxTopologyNeurons))
                                                        : found->second.count);
        }
    }
    // Edge texts are interned, so owners can be compared by id instead of by string. If the
    // instance name was never interned, no edge can carry it and the loop does not start. Adapter
    // edges are left out, since buildAdapter makes the adapter their owner.
    const auto owner = edgeTextIds_.find(instance);
    const std::vector<TopologyEdge>& edges = topology_->edges;
    for (std::size_t edge = firstEdge; owner != edgeTextIds_.end() && edge < edges.size(); ++edge) {
        if (topology_->settingsOf(edges[edge]).owner == owner->second) {
            record.ownedEdges.push_back(static_cast<std::int32_t>(edge));
        }
    }
    return record;
}

// The source and target ranges a connection names in the scope; none when either is unknown.
std::optional<std::pair<GroupRange, GroupRange>> TopologyBuilder::endpointsOf(const ConnectDecl& connect,
                                                                              const ScopeMap& scope) {
    // The whole dotted path must equal a key of the map; there is no search in enclosing scopes.
    const auto source = scope.find(dottedPath(connect.from));
    const auto target = scope.find(dottedPath(connect.to));
    if (source == scope.end() || target == scope.end()) {
        return std::nullopt;
    }
    return std::pair{source->second, target->second};
}

void TopologyBuilder::connectScope(const ConnectDecl& connect, const std::string& prefix,
                                   const ScopeMap& scope) {
    const std::optional<std::pair<GroupRange, GroupRange>> ends = endpointsOf(connect, scope);
    // A connection with an unknown endpoint is skipped without a warning at this point.
    if (!ends) {
        return;
    }
    const auto [source, target] = *ends;
    std::int32_t gate = -1;
    if (!connect.gate.empty()) {
        const std::string path = dottedPath(connect.gate);
        const auto found = scope.find(path);
        if (found == scope.end()) {
            warn("gate endpoint '" + path + "' nenalezen -> bez hradla");
        } else {
            // The gate is stored as the first neuron of its group, and -1 means ungated. An
            // unknown gate still lets the connection be made.
            gate = found->second.first;
        }
    }
    connectPattern(connect, gate, source, target);
    if (!connect.adapter) {
        return;
    }
    const std::int64_t rank = connect.adapter->rank;
    // buildAdapter relies on this test: a rank below both counts fits in 32 bits, and both groups
    // then have a first neuron to read. With 10 sources and 4 targets, rank 3 is accepted and rank
    // 4 is refused with a warning, while the plain connection stays.
    if (rank > 0 && rank < source.count && rank < target.count) {
        buildAdapter(*connect.adapter, prefix, source, target);
    } else {
        warn("adapter '" + connect.adapter->name + "': rank musi byt mensi nez source i target");
    }
}

// A bottleneck of `rank` hidden neurons beside the connection: a random down-projection from every
// source neuron and a zero up-projection to every target neuron, both learning by CHL.
void TopologyBuilder::buildAdapter(const LowRankAdapterDecl& declaration, const std::string& prefix,
                                   GroupRange source, GroupRange target) {
    const std::string name = qualify(prefix, "_adapter." + declaration.name);
    const std::int32_t rank = static_cast<std::int32_t>(declaration.rank);
    const std::int32_t firstBottleneck = neuronCount_;
    // These are copies because appendNeuron grows the same vector and could invalidate references
    // into it.
    const TopologyNeuron sourceNeuron = topology_->neurons[static_cast<std::size_t>(source.first)];
    const TopologyNeuron targetNeuron = topology_->neurons[static_cast<std::size_t>(target.first)];
    TopologyAdapter adapter{name, rank, static_cast<float>(declaration.alpha), {}, {}};
    for (std::int32_t j = 0; j < rank; ++j) {
        TopologyNeuron bottleneck;
        bottleneck.type = "_low_rank_linear";
        bottleneck.name = name + ".bottleneck[" + std::to_string(j) + "]";
        // A larger target leak puts the bottleneck halfway: source 0.2 and target 0.6 give 0.4.
        // Otherwise it takes the source's leak.
        bottleneck.leak = targetNeuron.leak > sourceNeuron.leak
                              ? sourceNeuron.leak + (targetNeuron.leak - sourceNeuron.leak) * 0.5
                              : sourceNeuron.leak;
        bottleneck.gain = static_cast<double>(source.count);
        bottleneck.unit = targetNeuron.unit;
        bottleneck.hidden = 1;
        adapter.bottleneck.push_back(neuronCount_);
        appendNeuron(std::move(bottleneck));
    }

    // Widening the first operand keeps the sum and the product out of 32-bit arithmetic. For 100
    // sources, 50 targets and rank 4 this gives 600 edges, and the limit is tested before the
    // first of them is added.
    const std::int64_t edgeCount = (std::int64_t{source.count} + target.count) * rank;
    if (static_cast<std::int64_t>(topology_->edges.size()) + edgeCount > kMaxTopologyEdges) {
        throw std::length_error("topology exceeds " + std::to_string(kMaxTopologyEdges) + " edges");
    }
    reserveEdges(edgeCount);
    EdgeSettings settings;
    settings.plasticity = internEdgeText("chl");
    settings.learningKind = static_cast<std::int32_t>(LearningKind::Chl);
    settings.learningRate = kAdapterLearningRate;
    settings.owner = internEdgeText(name);
    settings.adapter = settings.owner;
    TopologyEdge edge;
    edge.settings = internEdgeSettings(settings);
    // The lambda reuses one edge record, so the settings id assigned to it applies to the edges
    // appended afterwards. The position is noted before the append, when the list size is still
    // the index of the new edge.
    const auto append = [&](std::int32_t from, std::int32_t to, double weight) {
        edge.source = from;
        edge.target = to;
        edge.weight = weight;
        adapter.edges.push_back(static_cast<std::int32_t>(topology_->edges.size()));
        appendEdge(edge);
    };
    // The bound shrinks as the source group grows: 24 sources give 0.5, so weights are drawn
    // between -0.5 and 0.5.
    const double bound = std::sqrt(6.0 / static_cast<double>(source.count));
    // The loop order fixes which random draw goes to which edge; swapping the loops would change
    // the weights obtained from the same seed.
    for (std::int32_t i = 0; i < source.count; ++i) {
        for (std::int32_t j = 0; j < rank; ++j) {
            append(source.first + i, firstBottleneck + j, uniformBetween(generator_, -bound, bound));
        }
    }
    // The down-projection keeps a scale of 0, so the up-projection needs a second settings entry.
    // An alpha of 8 with rank 4 gives 2.
    settings.adapterScale = static_cast<float>(declaration.alpha / static_cast<double>(rank));
    edge.settings = internEdgeSettings(settings);
    for (std::int32_t j = 0; j < rank; ++j) {
        for (std::int32_t i = 0; i < target.count; ++i) {
            // With zero weights here the adapter adds nothing to the targets until learning
            // changes them, whatever the random down-projection holds.
            append(firstBottleneck + j, target.first + i, 0.0);
        }
    }
    topology_->adapters.push_back(std::move(adapter));
}

// A port stands for its group, or for one neuron of it when the index is a constant inside the group;
// an index that is not finite is refused before any cast.
void TopologyBuilder::exposePort(const ExposeDecl& expose, ScopeMap& scope) {
    const auto found = scope.find(expose.group);
    if (found == scope.end()) {
        return;
    }
    GroupRange range = found->second;
    if (expose.index) {
        bool ok = true;
        // Truncation goes toward zero, so 2.9 selects neuron 2 and -0.5 selects neuron 0.
        const double index = std::trunc(evaluateConstant(expose.index.get(), ok));
        if (ok && std::isfinite(index) && index >= 0.0 && index < static_cast<double>(range.count)) {
            // For the range {5, 3}, index 2 gives {7, 1}. When the index is refused, the warning
            // is issued and the port still stands for the whole group.
            range = {range.first + static_cast<std::int32_t>(index), 1};
        } else {
            warn("expose '" + expose.group + "[...]' -> '" + expose.port +
                 "': index mimo rozsah nebo nekonstantni");
        }
    }
    scope[expose.port] = range;
}

}  // namespace Trelvik::Core::Quelna
