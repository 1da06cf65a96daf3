#pragma once
// Lowers one network of a parsed circuit-language Program into a RuntimeTopology: instantiates its
// scopes depth first, creates the neurons of every group, expands every connection into edges by its
// pattern and weight rule, and adds the controller, construct and adapter records, the polarization
// controls, the growth settings and the runtime-2 configuration blocks.
//
// The builder reads the program by reference (it must outlive the builder) and serves one
// buildNetwork call; the returned topology belongs to the caller. Lowering is deterministic: the one
// random source is a 32-bit Mersenne Twister seeded with the caller's 32-bit seed, drawn in a fixed order
// (per pair the connection draw before the weight draw, a convolution's kernel before its edges, an
// adapter's projections after the pattern's edges). Problems of the program become warnings in the
// caller's list. buildNetwork throws std::invalid_argument for a non-square "spatial_pool" connection
// and std::length_error when the topology would outgrow its 32-bit positions or the instance bound;
// the partial result is lost then.
//
// The work is spread over topology_builder.cpp (construction, network-level lowering),
// constant_folding.cpp, connection_patterns.cpp, scope_instantiation.cpp and neuron_groups.cpp.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "language/learning_rule.hpp"
#include "language/mersenne_twister.hpp"
#include "language/program.hpp"
#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Quelna {

// The names visible in one scope with the neurons each stands for. Ordered, so that every walk over it
// (a controller's own neurons) is the same on every run.
using ScopeMap = std::map<std::string, GroupRange>;

struct PlasticityRate {
    LearningKind learningKind = LearningKind::None;
    double learningRate = 0.0;
    std::int32_t learningModulator = -1;
};

// No lowering creates more scope instances than this: a few hundred bytes of source that use a scope
// twice per level would otherwise ask for 2^256 instances; real networks stay far below it.
inline constexpr std::int64_t kMaxScopeInstances = std::int64_t{1} << 20U;

class TopologyBuilder {
public:
    TopologyBuilder(const Program& program, std::uint32_t seed, std::string declarationDirectory);

    // The named network's topology; an unknown name gives one with only the configuration blocks.
    RuntimeTopology buildNetwork(const std::string& name, std::vector<std::string>& warnings);

    // The constant value of `expression` over the chemistry levels and the parameters of the instances
    // being built. A part that is not constant clears `ok` (which is never set) and counts as 0.
    double evaluateConstant(const Expr* expression, bool& ok) const;

    // Folds an expression linear in at most one neuromodulator level; anything else is {0, 0, -1}.
    ModulatedRate foldModulatedRate(const Expr* expression) const;

private:
    // The lists one scope declaration contributes; those a level lacks stay empty.
    struct ScopeBody {
        std::span<const NeuronGroupDecl> groups;
        std::span<const UseDecl> uses;
        std::span<const ConnectDecl> connects;
        std::span<const ExposeDecl> exposes;
        const PolarizeDecl* polarize = nullptr;
    };

    // The weight rule of one connection: uniform in [low, high) when random, else `scale`.
    struct WeightRule {
        bool random = false;
        double low = 0.0;
        double high = 0.0;
        double scale = 0.1;
    };

    // Construction and network-level lowering (topology_builder.cpp).
    void tabulateChemistry();
    void collectPlasticityRates();
    PlasticityRate rateOfRule(const PlasticityDecl& declaration) const;
    void collectRateFactors(const Expr* factor, PlasticityRate& rate) const;
    void lowerConfigBlocks(RuntimeTopology& topology) const;
    void lowerPolarization(const PolarizationControlDecl& control, const ScopeMap& scope);
    GrowthConfig readGrowth(const GrowthDecl& growth) const;

    // Constant folding (constant_folding.cpp).
    std::optional<double> findParameter(std::string_view name) const;
    std::optional<std::int32_t> chemistryIndexOf(const Expr* expression) const;
    double evaluateCall(const Expr& call, bool& ok) const;
    std::pair<double, std::int32_t> foldWeightExpression(const Expr* weight) const;

    // Connection patterns (connection_patterns.cpp).
    void connectPattern(const ConnectDecl& connect, std::int32_t gate, GroupRange source, GroupRange target);
    WeightRule weightRuleOf(const Expr* weight, EdgeSettings& settings);
    void addEdge(std::int32_t source, std::int32_t target, const WeightRule& rule, TopologyEdge& prototype);
    void connectBand(GroupRange source, GroupRange target, const WeightRule& rule, TopologyEdge& prototype);
    void connectConvolution(GroupRange source, GroupRange target, const WeightRule& rule,
                            TopologyEdge& prototype);
    void reserveScopeEdges(std::span<const ConnectDecl> connects, const ScopeMap& scope);
    void reserveEdges(std::int64_t count);
    void appendEdge(const TopologyEdge& edge);
    EdgeTextId internEdgeText(const std::string& text);
    EdgeSettingsId internEdgeSettings(const EdgeSettings& settings);

    // Scope instantiation (scope_instantiation.cpp).
    ScopeMap instantiateScope(UseLevel level, const std::string& name, const std::string& prefix,
                              std::int32_t unit, bool newUnits);
    std::optional<ScopeBody> findScope(UseLevel level, const std::string& name) const;
    bool enterScope(UseLevel level, const std::string& name, const std::string& prefix);
    void applyPolarize(const PolarizeDecl* polarize);
    void instantiateUse(const UseDecl& use, const std::string& prefix, std::int32_t unit, bool newUnits,
                        ScopeMap& scope);
    std::unordered_map<std::string, double> bindParameters(const UseDecl& use);
    TopologyController controllerRecord(const UseDecl& use, const std::string& instance,
                                        const ScopeMap& child, std::size_t firstEdge) const;
    static std::optional<std::pair<GroupRange, GroupRange>> endpointsOf(const ConnectDecl& connect,
                                                                        const ScopeMap& scope);
    void connectScope(const ConnectDecl& connect, const std::string& prefix, const ScopeMap& scope);
    void buildAdapter(const LowRankAdapterDecl& adapter, const std::string& prefix, GroupRange source,
                      GroupRange target);
    void exposePort(const ExposeDecl& expose, ScopeMap& scope);

    // Neuron groups (neuron_groups.cpp).
    GroupRange applyGroupParameters(const NeuronGroupDecl& group, const std::string& qualifiedName,
                                    std::int32_t unit);
    std::int64_t groupCount(const NeuronGroupDecl& group);
    double neuronParameter(const NeuronDecl* neuron, std::string_view name, double fallback) const;
    std::pair<std::int32_t, double> firingForm(const NeuronDecl* neuron) const;
    void appendNeuron(TopologyNeuron neuron);

    void warn(std::string message);

    const Program& program_;
    MersenneTwister32 generator_;
    std::string declarationDirectory_;
    std::unordered_map<std::string_view, const NeuronDecl*> neurons_;
    std::unordered_map<std::string_view, const PopulationDecl*> populations_;
    std::unordered_map<std::string_view, const CircuitDecl*> circuits_;
    std::unordered_map<std::string_view, const ConstructDecl*> constructs_;
    std::unordered_map<std::string_view, const ControllerDecl*> controllers_;
    std::unordered_map<std::string_view, const ModuleDecl*> modules_;
    std::unordered_map<std::string_view, const NetworkDecl*> networks_;
    std::vector<std::unordered_map<std::string, double>> parameterStack_;
    std::unordered_map<std::string, double> chemistryLevels_;
    std::unordered_map<std::string, std::int32_t> chemistryIndex_;
    std::unordered_map<std::string, PlasticityRate> plasticityRates_;
    RuntimeTopology* topology_ = nullptr;
    std::string network_;  // the network being built, named when its size is refused
    std::int32_t neuronCount_ = 0;
    std::int32_t unitCounter_ = 0;
    std::vector<std::string>* warnings_ = nullptr;
    double polarizeAlpha_ = 0.0;
    double polarizeEta_ = 0.15;
    double polarizeMu_ = 0.0;
    std::string learningOwner_;
    // Per build: the edge texts interned so far, the scopes being instantiated (outermost first) and
    // the number of instances created.
    std::unordered_map<std::string, EdgeTextId> edgeTextIds_;
    std::vector<std::pair<UseLevel, std::string_view>> activeScopes_;
    std::int64_t instanceCount_ = 0;
};

}  // namespace Trelvik::Core::Quelna
