#pragma once
// Which outgoing connections of a transformer engine carry report returns: the connections from the
// engine to the target of a proposal return whose report contract the engine serves. Such a connection
// needs no output mapping; the report road publishes on it.

#include <map>
#include <string>

#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

// Whether `connection` goes from `engine` to the target of a proposal return of a contract it serves.
bool isReportReturnConnection(const SystemSpec& spec, const EngineSpec& engine, const ConnectionSpec& connection);

// Connection id -> the engine's output port that carries it, per proposal return of the engine's
// contracts in declaration order (first entry wins). `spec` must have passed validation, so a return
// without its connection raises std::invalid_argument "validated report return connection disappeared"
// and one whose source port is gone "validated report return port disappeared".
std::map<std::string, PortSpec> collectReportReturnBindings(const SystemSpec& spec, const EngineSpec& engine);

}  // namespace Trelvik::Core::Orchestration
