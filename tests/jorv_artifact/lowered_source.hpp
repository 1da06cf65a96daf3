#pragma once
// Circuit-language source in, lowered topology out, the way the JORV engine receives its declarations.
// Without a network named `network` the topology holds only the declarations of the source.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "declaration/lexer.hpp"
#include "language/parser.hpp"
#include "language/topology_builder.hpp"

namespace Trelvik::Core::Testing {

inline Quelna::RuntimeTopology lowerSource(std::string source, const std::string& network = "net") {
    const Quelna::Program program = Quelna::Parser(Quelna::Lexer(std::move(source)).tokenize()).parseProgram();
    Quelna::TopologyBuilder builder(program, 0, {});
    std::vector<std::string> warnings;
    return builder.buildNetwork(network, warnings);
}

// The single general declaration of a source such as "synapse s { delay = 2 ms; }".
inline Quelna::RuntimeConfigBlock declarationOf(std::string source) {
    Quelna::RuntimeTopology topology = lowerSource(std::move(source));
    return std::move(topology.runtimeConstructs.at(0));
}

}  // namespace Trelvik::Core::Testing
