#pragma once
// The items that several scopes (and constructs and controllers) share: instances, connections with
// their low-rank adapter, published channels, competition activations, network outputs and polarization
// controls. Plain values; declarations refer to each other by name only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "language/expr.hpp"

namespace Trelvik::Core::Quelna {

// The codes are not in the order the grammar lists the level words.
enum class UseLevel : std::int32_t {
    Neuron = 0,
    Population = 1,
    Circuit = 2,
    Module = 3,
    Network = 4,
    Construct = 5,
    Controller = 6,
};

struct ParamBinding {
    std::string name;
    ExprPtr value;
};

struct UseDecl {
    UseLevel level = UseLevel::Neuron;
    std::string type;  // the instantiated declaration's name
    std::string name;  // the instance name after `as`
    std::vector<ParamBinding> arguments;
};

// The one adapter type, low_rank. The only shared item whose fresh record has non-empty values; a
// later adapter clause replaces an earlier one whole, by copy assignment.
struct LowRankAdapterDecl {
    std::string name;
    std::int64_t rank = 0;
    double alpha = 1.0;
    std::string activation = "linear";
    std::string learning = "eligibility";
    std::string initA = "kaiming_uniform";
    std::string initB = "zero";
};

struct ConnectDecl {
    std::vector<std::string> from;  // endpoint segments
    std::vector<std::string> to;
    std::optional<std::string> pattern;  // "one_to_one" for bind, "full" for control
    ExprPtr weight;
    std::optional<std::int64_t> delay;  // a unitless integer the JORV engine reads as nanoseconds
    std::optional<std::string> plasticity;
    std::optional<std::string> synapse;
    std::vector<std::string> gate;  // empty when absent
    std::optional<LowRankAdapterDecl> adapter;
};

enum class FlowType : std::int32_t { Signal = 0, Event = 1, State = 2 };

struct PublishDecl {
    std::string channel;
    FlowType flow = FlowType::Signal;
};

struct CompeteDecl {
    std::string competition;
    std::optional<std::int64_t> everyTicks;
};

struct OutputDecl {
    std::string type;  // the output type word, such as signal or text
    std::vector<std::string> from;
    std::string name;
    std::vector<std::string> vocab;  // appended across repeated vocab keys
    std::string vocabFile;
    std::string loss;
};

struct PolarizationControlDecl {
    std::vector<std::string> target;
    std::vector<std::string> source;
    ExprPtr amount;
};

}  // namespace Trelvik::Core::Quelna
