// The construct and controller checks: well-formed interfaces and expose mappings, no learned
// plasticity inside a construct that forbids learning, one supervised training target per controller
// whose size matches its control output, and no loop of controllers within one step of a network.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "language/analysis_text.hpp"
#include "language/semantic_analyzer.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using NameSet = std::set<std::string_view>;

// A plasticity whose name marks it as trained; any other name, or none, is a fixed one.
bool isLearnedPlasticity(const std::optional<std::string>& plasticity) {
    static constexpr std::array<std::string_view, 5> kLearnedMarks{"learnable", "hebbian", "temporal", "oja",
                                                                   "chl"};
    if (!plasticity.has_value()) {
        return false;
    }
    for (const std::string_view mark : kLearnedMarks) {
        if (plasticity->find(mark) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool hasLearnedConnection(const ConstructDecl& construct) {
    for (const ConnectDecl& connect : construct.connects) {
        if (isLearnedPlasticity(connect.plasticity)) {
            return true;
        }
    }
    return false;
}

// The names an expose may start from: the groups and the use instances of the body.
template <typename Body>
NameSet innerNamesOf(const Body& body) {
    NameSet names;
    for (const NeuronGroupDecl& group : body.groups) {
        names.insert(group.name);
    }
    for (const UseDecl& use : body.uses) {
        names.insert(use.name);
    }
    return names;
}

NameSet portNamesOf(const std::vector<PortDecl>& ports) {
    NameSet names;
    for (const PortDecl& port : ports) {
        names.insert(port.name);
    }
    return names;
}

// A delayed connection inside a controller holds state across a step, so a loop through it is broken.
bool hasStateElement(const ControllerDecl& controller) {
    for (const ConnectDecl& connect : controller.connects) {
        if (connect.delay.has_value() && *connect.delay > 0) {
            return true;
        }
    }
    return false;
}

// What the port walk of one controller learns about its control output.
struct ControlOutput {
    bool seen = false;
    std::int64_t selectWidth = 0;
    std::int64_t gateCount = 0;
    std::int64_t polarizationWidth = 0;

    // A select port is the training target when there is one; a polarization port counts two units, a
    // gate port one whatever its width.
    std::int64_t width() const {
        if (selectWidth != 0) {
            return selectWidth;
        }
        return polarizationWidth != 0 ? polarizationWidth : gateCount;
    }
};

}  // namespace

// The graph of the controller instances of one network: an edge a -> b for each undelayed connection
// between two stateless controller instances.
struct ControllerCycleSearch {
    const NetworkDecl* network = nullptr;
    std::vector<std::string> instances;  // in the order of their first use item
    std::map<std::string, const ControllerDecl*, std::less<>> controllers;
    std::map<std::string, std::vector<std::string>, std::less<>> successors;
    std::map<std::string, int, std::less<>> colours;  // 1 on the current path, 2 finished; absent is 0
    bool found = false;
};

void SemanticAnalyzer::checkConstructDeclarations() {
    for (const ConstructDecl& construct : program.constructs) {
        const std::string label = scopeLabel("construct", construct.name);
        NameSet ports;
        for (const PortDecl& port : construct.ports) {
            if (!ports.insert(port.name).second) {
                error(joinText({label, ": duplicitni port '", port.name, "'"}));
            }
        }
        const NameSet inner = innerNamesOf(construct);
        for (const ExposeDecl& expose : construct.exposes) {
            if (!ports.contains(expose.port)) {
                error(joinText({label, ": expose -> '", expose.port, "' ", kEmDash,
                                " port neni deklarovan v interface"}));
            }
            if (!inner.contains(expose.group)) {
                error(joinText({label, ": expose '", expose.group, "' -> '", expose.port, "' ", kEmDash,
                                " visici expose (vnitrni skupina '", expose.group, "' neexistuje)"}));
            }
        }
        NameSet parameters;
        for (const ParameterDecl& parameter : construct.parameters) {
            if (!parameters.insert(parameter.name).second) {
                error(joinText({label, ": duplicitni parametr '", parameter.name, "'"}));
            }
        }
        if (!construct.learningForbidden) {
            continue;
        }
        for (const ConnectDecl& connect : construct.connects) {
            if (isLearnedPlasticity(connect.plasticity)) {
                error(joinText({label, ": 'learning: forbidden' porusen ", kEmDash,
                                " hrana s ucenou plasticitou '", *connect.plasticity,
                                "' (pevny substrat nesmi mit uceni)"}));
            }
        }
    }
}

void SemanticAnalyzer::checkControllers() {
    for (const ControllerDecl& controller : program.controllers) {
        const std::string label = scopeLabel("controller", controller.name);
        const std::int64_t controlWidth = checkControllerPorts(controller, label);
        if (controlWidth < 0) {
            error(label + ": chybi ridici vystup control");
        }
        if (controller.owns != "internal learnable") {
            error(joinText(
                {label, ": MVP podporuje pouze 'owns: internal learnable', zadano '", controller.owns, "'"}));
        }
        checkControllerExposes(controller, label);
        if (controller.objective != "supervised") {
            error(label + ": MVP podporuje jen objective supervised");
        }
        if (controller.reset != "per_sequence") {
            error(label + ": MVP vyzaduje reset per_sequence");
        }
        checkControllerTarget(controller, controlWidth, label);
        checkOwnedConstructs(controller, label);
    }
}

// Without a control port the controller drives nothing, so its target is compared against width 0.
void SemanticAnalyzer::checkControllerTarget(const ControllerDecl& controller, std::int64_t controlWidth,
                                             std::string_view label) {
    if (controller.target.empty() || controller.targetDim < 1) {
        error(joinText({label, ": training target musi deklarovat rozmer jako target: Name[N]"}));
        return;
    }
    const std::int64_t width = controlWidth < 0 ? 0 : controlWidth;
    if (width != controller.targetDim) {
        error(joinText({label, ": rozmer targetu ", std::to_string(controller.targetDim),
                        " neodpovida ridicimu portu ", std::to_string(width)}));
    }
}

void SemanticAnalyzer::checkOwnedConstructs(const ControllerDecl& controller, std::string_view label) {
    for (const UseDecl& use : controller.uses) {
        if (use.level != UseLevel::Construct) {
            continue;
        }
        const ConstructDecl* construct = lookupSymbol(constructTable, use.type);
        if (construct != nullptr && construct->learningForbidden && hasLearnedConnection(*construct)) {
            error(joinText(
                {label, ": vlastni ucitelnou hranu uvnitr learning: forbidden constructu '", use.type, "'"}));
        }
    }
}

std::int64_t SemanticAnalyzer::checkControllerPorts(const ControllerDecl& controller,
                                                    std::string_view label) {
    ControlOutput output;
    NameSet names;
    for (const PortDecl& port : controller.ports) {
        if (!names.insert(port.name).second) {
            error(joinText({label, ": duplicitni port '", port.name, "'"}));
        }
        if (port.direction != PortRole::Control) {
            continue;
        }
        output.seen = true;
        const bool select = port.controlKind == "select";
        if (select && port.width < 2) {
            error(joinText({label, ": select port musi mit sirku >= 2"}));
        }
        if (port.topK != 0 && !select) {
            error(joinText({label, ": 'top K' lze pouzit pouze u select portu"}));
        }
        if (select && port.topK != 0 && (port.topK < 1 || port.topK > port.width)) {
            error(joinText({label, ": select top K musi byt v rozsahu 1..sirka portu"}));
        }
        if (port.controlKind == "polarization" && port.width != 2) {
            error(joinText({label, ": polarization port musi mit sirku presne 2"}));
        }
        if (select) {
            if (output.selectWidth != 0) {
                error(joinText({label, ": vice select portu ma nejednoznacny training target"}));
            }
            output.selectWidth = port.width;
        } else if (port.controlKind == "gate") {
            ++output.gateCount;
        } else if (port.controlKind == "polarization") {
            output.polarizationWidth += 2;
        }
    }
    return output.seen ? output.width() : -1;
}

void SemanticAnalyzer::checkControllerExposes(const ControllerDecl& controller, std::string_view label) {
    const NameSet ports = portNamesOf(controller.ports);
    const NameSet inner = innerNamesOf(controller);
    NameSet exposed;
    for (const ExposeDecl& expose : controller.exposes) {
        exposed.insert(expose.port);
        if (!ports.contains(expose.port)) {
            error(joinText({label, ": expose na nedeklarovany port '", expose.port, "'"}));
        }
        if (!inner.contains(expose.group)) {
            error(joinText({label, ": expose z nezname skupiny '", expose.group, "'"}));
        }
    }
    for (const PortDecl& port : controller.ports) {
        if (!exposed.contains(port.name)) {
            error(joinText({label, ": port '", port.name, "' nema expose mapovani"}));
        }
    }
}

void SemanticAnalyzer::buildControllerGraph() {
    for (const NetworkDecl& network : program.networks) {
        ControllerCycleSearch search;
        search.network = &network;
        for (const UseDecl& use : network.uses) {
            const ControllerDecl* controller =
                use.level == UseLevel::Controller ? lookupSymbol(controllerTable, use.type) : nullptr;
            if (controller == nullptr) {
                continue;
            }
            if (search.controllers.insert_or_assign(use.name, controller).second) {
                search.instances.push_back(use.name);
            }
        }
        for (const ConnectDecl& connect : network.connects) {
            addControllerEdge(search, connect);
        }
        for (const std::string& instance : search.instances) {
            if (!search.colours.contains(instance)) {
                checkControllerCycles(search, instance);
            }
        }
    }
}

void SemanticAnalyzer::addControllerEdge(ControllerCycleSearch& search, const ConnectDecl& connect) {
    if (connect.from.empty() || connect.to.empty() || connect.from.front() == connect.to.front()) {
        return;
    }
    const ControllerDecl* source = lookupSymbol(search.controllers, connect.from.front());
    const ControllerDecl* target = lookupSymbol(search.controllers, connect.to.front());
    if (source == nullptr || target == nullptr) {
        return;
    }
    const bool delayed = connect.delay.has_value() && *connect.delay > 0;
    if (delayed || hasStateElement(*source) || hasStateElement(*target)) {
        return;
    }
    search.successors[connect.from.front()].push_back(connect.to.front());
}

// A depth-first search from `start` that reports the first edge back onto the current path. It keeps
// its own stack, so a long chain of instances in a hostile source cannot exhaust the call stack; it
// visits exactly as the recursive search would: once a cycle is found no new node is entered, but the
// nodes on the path still examine their remaining successors.
void SemanticAnalyzer::checkControllerCycles(ControllerCycleSearch& search, const std::string& start) {
    static const std::vector<std::string> kNoSuccessors;
    struct Frame {
        const std::string* node;
        const std::vector<std::string>* successors;
        std::size_t next = 0;
    };
    std::vector<Frame> path;
    const auto enter = [&search, &path](const std::string& node) {
        if (search.found) {
            return;
        }
        search.colours[node] = 1;
        const auto found = search.successors.find(node);
        path.push_back({&node, found == search.successors.end() ? &kNoSuccessors : &found->second});
    };
    enter(start);
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next == frame.successors->size()) {
            search.colours[*frame.node] = 2;
            path.pop_back();
            continue;
        }
        const std::string& successor = (*frame.successors)[frame.next++];
        const auto colour = search.colours.find(successor);
        if (colour == search.colours.end()) {
            enter(successor);
        } else if (colour->second == 1) {
            error(joinText({scopeLabel("network", search.network->name), ": cyklus mezi controllery '",
                            *frame.node, "' -> '", successor, "' bez delay/stavoveho prvku"}));
            search.found = true;
            frame.next = frame.successors->size();
        }
    }
}

}  // namespace Trelvik::Core::Quelna
