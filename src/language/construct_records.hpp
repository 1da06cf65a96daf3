#pragma once
// Constructs and controllers: parameterised bodies with ports, exposed groups, neuron groups, instances
// and connections; a controller adds its training settings. ControllerDecl is the one declaration whose
// fresh record carries non-empty defaults.

#include <cstdint>
#include <string>
#include <vector>

#include "language/expr.hpp"
#include "language/neuron_records.hpp"
#include "language/scope_items.hpp"

namespace Trelvik::Core::Quelna {

struct ParameterDecl {
    std::string type;
    std::string name;
    ExprPtr defaultValue;  // a literal; null without a default
};

enum class PortRole : std::int32_t { Input = 0, Output = 1, Observe = 2, Control = 3 };

struct PortDecl {
    std::string name;
    PortRole direction = PortRole::Input;
    std::string controlKind;  // "gate", "select" or "polarization" for control ports, else empty
    std::int64_t width = 1;
    std::int64_t topK = 0;
};

struct ExposeDecl {
    std::string group;  // inner group or instance
    std::string port;
    ExprPtr index;  // the bracketed index after the group; null when absent
};

struct ConstructDecl {
    std::string name;
    std::vector<ParameterDecl> parameters;
    std::vector<PortDecl> ports;
    std::vector<ExposeDecl> exposes;
    std::vector<NeuronGroupDecl> groups;
    std::vector<UseDecl> uses;
    std::vector<ConnectDecl> connects;
    bool learningForbidden = false;  // `learning: forbidden`
};

struct ControllerDecl {
    std::string name;
    std::vector<ParameterDecl> parameters;
    std::vector<PortDecl> ports;
    std::vector<ExposeDecl> exposes;
    std::vector<NeuronGroupDecl> groups;
    std::vector<UseDecl> uses;
    std::vector<ConnectDecl> connects;
    std::string objective = "supervised";
    std::string target;
    std::int64_t targetDim = 0;
    std::string loss = "softmax_cross_entropy";
    std::string owns = "internal learnable";
    std::string reset = "per_sequence";
};

}  // namespace Trelvik::Core::Quelna
