/*
 * Checks what semantic analysis reports about the dotted names in connect, clamp and polarization
 * items, and about low_rank adapters on a connection. The endpoint and polarization tests append
 * text to a fixed prelude of declarations and pass it to analyzeSource; the adapter test edits a
 * parsed Program and runs SemanticAnalyzer on it. Expected errors are complete strings in report
 * order, so a change of wording or of the order of checks fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "analyze_source.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::analyzeSource;
using Testing::parseSource;
using Strings = std::vector<std::string>;

// Stands between an endpoint and the reason in many messages. Written as escapes, its bytes don't
// depend on the encoding in which the compiler reads this file.
const std::string kDash = "\xE2\x80\x94";

// A module m whose scope holds every kind of name an endpoint can meet.
constexpr const char* kScopes = R"(
    neuron lif { }
    module Inner { neurons { h: lif[2]; } }
    module Outer { use module Inner as b; }
    population P { neurons { q: lif[1]; } }
    construct Expert { interface { input in; } neurons { hidden: lif[4]; } expose { hidden -> in; } }
)";

// The errors are those about connect and clamp in module m. The count covers the whole program,
// but the prelude adds nothing to it: the row whose two endpoints both fail expects 0.
struct EndpointCase {
    const char* connect;  // one item inside module m
    Strings errors;
    int resolved;
};

// Segments are followed from left to right: an instance leads into its type, while a group or a
// neuron ends the path. So o.b.h goes through Outer's b to Inner's h, and a.h.v fails at what
// follows h. Stopping on an instance, as in a, fails too. Each endpoint is judged by itself: zz ->
// a.zz gives two errors, and g -> g with an unknown gate still counts 2.
TEST(EndpointCheck, EachRowOfTheResolutionTable) {
    const std::string m = "module 'm' connect(";
    const std::vector<EndpointCase> cases{
        {"connect g -> a.h;", {}, 2},
        {"connect g -> o.b.h;", {}, 2},
        {"connect g -> n;", {}, 2},
        {"connect g -> p.q;", {}, 2},
        {"connect g -> a;",
         {m + "dst): endpoint 'a' konci u instance 'a' (module Inner), ne u skupiny neuronu"},
         1},
        {"connect g.x -> g;",
         {m + "src): endpoint 'g.x' " + kDash + " za skupinou neuronu 'g' nelze pokracovat"},
         1},
        {"connect a.h.v -> g;",
         {m + "src): endpoint 'a.h.v' " + kDash + " za skupinou neuronu 'h' nelze pokracovat"},
         1},
        {"connect zz -> a.zz;",
         {m + "src): endpoint 'zz' " + kDash + " neznamy segment 'zz'",
          m + "dst): endpoint 'a.zz' " + kDash + " neznamy segment 'zz'"},
         0},
        {"connect n.v -> g;", {m + "src): endpoint 'n.v' " + kDash + " za neuronem 'n' nelze pokracovat"}, 1},
        {"connect x.h -> g;",
         {m + "src): endpoint 'x.h' " + kDash + " nelze sestoupit do 'x' (neznamy typ 'X')"},
         1},
        // A group hides the instance of its name.
        {"connect shadow.h -> g;",
         {m + "src): endpoint 'shadow.h' " + kDash + " za skupinou neuronu 'shadow' nelze pokracovat"},
         1},
        {"connect g -> g { gate: a.gone; }",
         {m + "gate): endpoint 'a.gone' " + kDash + " neznamy segment 'gone'"},
         2},
        {"connect g -> g { gate: a.h; }", {}, 3},
        {"clamp zz.v to channel;",
         {"module 'm' clamp: endpoint 'zz.v' " + kDash + " neznamy segment 'zz'"},
         0},
        {"clamp g to channel;", {}, 1},
        // A state variable after a group is a further segment like any other.
        {"clamp g.v to channel;",
         {"module 'm' clamp: endpoint 'g.v' " + kDash + " za skupinou neuronu 'g' nelze pokracovat"},
         0},
        // Port names are not endpoints: only the construct's inner groups are.
        {"connect e.in -> e.hidden;", {m + "src): endpoint 'e.in' " + kDash + " neznamy segment 'in'"}, 1},
    };
    for (const EndpointCase& c : cases) {
        // The rows for x.h and shadow.h depend on these declarations: module X is declared
        // nowhere, and shadow names both a group and an instance.
        const AnalysisResult result = analyzeSource(std::string(kScopes) + R"(
            module m {
                neurons { g: lif[1]; shadow: lif[1]; }
                use module Inner as a; use module Outer as o; use neuron lif as n; use population P as p;
                use module X as x; use module Inner as shadow; use construct Expert as e;
                publish channel: signal;
                )" + c.connect + "\n}");
        Strings endpointErrors;
        // Errors about the surrounding declarations are dropped, so a row lists only findings
        // about its own item. resolvedEndpoints is not filtered.
        for (const std::string& error : result.errors) {
            if (error.starts_with("module 'm' connect(") || error.starts_with("module 'm' clamp")) {
                endpointErrors.push_back(error);
            }
        }
        EXPECT_EQ(endpointErrors, c.errors) << c.connect;
        EXPECT_EQ(result.resolvedEndpoints, c.resolved) << c.connect;
    }
}

TEST(EndpointCheck, EveryScopeKindResolvesAgainstItsOwnNames) {
    const AnalysisResult result = analyzeSource(std::string(kScopes) + R"(
        population pop { neurons { g: lif[1]; } connect g -> nope; clamp g.x to c; }
        circuit cir { use module Inner as a; connect a.h -> g; clamp a.h to c; }
        construct con { neurons { g: lif[1]; } connect g -> a.h; }
        controller ctl { interface { control gate out; } expose { g -> out; } training { target: y[1]; }
                         neurons { g: lif[1]; } use module Inner as a; connect a.h -> g.h; }
        source feed { publish c: signal; }
        module mod { neurons { g: lif[1]; } connect g -> g; clamp nope to c; }
        network net { use module Inner as a; connect a.h -> a; }
        brain br { use module Outer as a; use module Inner as a; use population P as p; connect a.h -> p.q; connect p -> g; }
    )");
    const std::string unknown = " " + kDash + " neznamy segment ";
    // The whole error list is compared here without a filter, so anything added to the source
    // above must raise no further error.
    EXPECT_EQ(
        result.errors,
        (Strings{
            "population 'pop' connect(dst): endpoint 'nope'" + unknown + "'nope'",
            "population 'pop' clamp: endpoint 'g.x' " + kDash + " za skupinou neuronu 'g' nelze pokracovat",
            "circuit 'cir' connect(dst): endpoint 'g'" + unknown + "'g'",
            "construct 'con' connect(dst): endpoint 'a.h'" + unknown + "'a'",
            "controller 'ctl' connect(dst): endpoint 'g.h' " + kDash +
                " za skupinou neuronu 'g' nelze pokracovat",
            "module 'mod' clamp: endpoint 'nope'" + unknown + "'nope'",
            "network 'net' connect(dst): endpoint 'a' konci u instance 'a' (module Inner), ne u skupiny "
            "neuronu",
            "brain 'br' connect(src): endpoint 'p' konci u instance 'p' (population P), ne u skupiny neuronu",
            "brain 'br' connect(dst): endpoint 'g'" + unknown + "'g'",
        }));
    // pop g; cir a.h twice; con g; ctl a.h; mod g twice; net a.h; br a.h (the later a) and p.q.
    EXPECT_EQ(result.resolvedEndpoints, 10);
}

// change edits the parsed connection before analysis, so a case can set values such as NaN or an
// empty name without writing them as source text.
struct AdapterCase {
    const char* what;
    std::function<void(ConnectDecl&)> change;
    Strings errors;
};

// A broken rule doesn't stop the later checks: with no name, rank 0 and plasticity stdp, all three
// errors come, in that order. The first row changes nothing, which shows that the settings left
// out of the source text get values the checks accept.
TEST(EndpointCheck, AdapterRulesAreAllTestedInOrder) {
    const std::string c = "module 'm': ";
    // alpha must be finite and above zero, and even 1e-300 is enough. NaN has its own row because
    // ordered comparisons with it are false, so a bare alpha <= 0 test would let it through. The
    // base path passes with plasticity frozen, fixed, none or empty; case matters, so Frozen
    // fails.
    const std::vector<AdapterCase> cases{
        {"a name and a rank", [](ConnectDecl&) {}, {}},
        {"no name", [](ConnectDecl& k) { k.adapter->name.clear(); }, {c + "low_rank adapter musi mit jmeno"}},
        {"no name, no rank",
         [](ConnectDecl& k) {
             k.adapter->name.clear();
             k.adapter->rank = 0;
         },
         {c + "low_rank adapter musi mit jmeno", c + "low_rank adapter rank musi byt kladny"}},
        {"no name, no rank, learned base",
         [](ConnectDecl& k) {
             k.adapter->name.clear();
             k.adapter->rank = 0;
             k.plasticity = "stdp";
         },
         {c + "low_rank adapter musi mit jmeno", c + "low_rank adapter rank musi byt kladny",
          c + "base path low_rank adapteru musi byt zmrazena"}},
        {"alpha infinite",
         [](ConnectDecl& k) { k.adapter->alpha = std::numeric_limits<double>::infinity(); },
         {c + "low_rank adapter alpha musi byt konecne kladne cislo"}},
        {"alpha NaN",
         [](ConnectDecl& k) { k.adapter->alpha = std::nan(""); },
         {c + "low_rank adapter alpha musi byt konecne kladne cislo"}},
        {"alpha zero",
         [](ConnectDecl& k) { k.adapter->alpha = 0.0; },
         {c + "low_rank adapter alpha musi byt konecne kladne cislo"}},
        {"alpha tiny", [](ConnectDecl& k) { k.adapter->alpha = 1e-300; }, {}},
        {"every other setting changed",
         [](ConnectDecl& k) {
             k.adapter->activation = "relu";
             k.adapter->learning = "backprop";
             k.adapter->initA = "zero";
             k.adapter->initB = "normal";
         },
         {c + "low_rank adapter podporuje pouze activation: linear",
          c + "low_rank adapter podporuje pouze learning: eligibility",
          c + "low_rank adapter podporuje pouze init_a: kaiming_uniform",
          c + "low_rank adapter vyzaduje init_b: zero"}},
        {"frozen bases", [](ConnectDecl& k) { k.plasticity = "frozen"; }, {}},
        {"fixed base", [](ConnectDecl& k) { k.plasticity = "fixed"; }, {}},
        {"none base", [](ConnectDecl& k) { k.plasticity = "none"; }, {}},
        {"empty base", [](ConnectDecl& k) { k.plasticity = ""; }, {}},
        {"a near miss of frozen",
         [](ConnectDecl& k) { k.plasticity = "Frozen"; },
         {c + "base path low_rank adapteru musi byt zmrazena"}},
    };
    for (const AdapterCase& a : cases) {
        // Parsed anew for each case, since change modifies the Program in place. The text must
        // keep its adapter block, which several changes dereference, and m's connect must stay the
        // first, because the next line takes module 0 and connect 0.
        Program program = parseSource(
            "neuron lif { } module m { neurons { g: lif[1]; } connect g -> g { adapter low_rank as t { rank: "
            "4; } } }");
        a.change(program.modules.at(0).connects.at(0));
        EXPECT_EQ(SemanticAnalyzer(program, Runtime::RuntimeKind::Jorv).analyze().errors, a.errors) << a.what;
    }
}

// A controller R whose polarization port shares its name with a group, one (R2) whose port has no such
// group, and the modules a polarization can target.
constexpr const char* kPolarization = R"(
    neuron lif { }
    controller R { interface { control polarization tilt[2]; control gate mute[2]; control polarization thin; }
                   neurons { tilt: lif[2]; mute: lif[1]; thin: lif[1]; } }
    controller R2 { interface { control polarization tilt[2]; } neurons { scorer: lif[2]; } }
    module Hidden { neurons { units: lif[4]; } polarize { alpha: 0.5; } }
    module Flat { neurons { units: lif[4]; } }
)";

struct PolarizationCase {
    const char* control;
    Strings errors;
};

// The source goes through two separate checks: it must resolve as an endpoint, and it must name a
// polarization port of width 2. r2.tilt names such a port but R2 has no group tilt, so only the
// first fails; r2.scorer is a group without a port, so only the second fails; r.tilt.x fails both.
TEST(EndpointCheck, PolarizationControlRows) {
    const std::string c = "network 'n' polarization control";
    const std::string source = c + ": source musi byt control polarization port sirky 2";
    const std::string amount = c + ": 'by' musi byt konstantni cislo v rozsahu 0..1";
    // mute fails because its port is a gate, thin because its port is not two wide. The bounds 0
    // and 1 of 'by' are included, and a name such as gain is refused. The target's module needs a
    // polarize block, which Flat lacks. Three controls of h.units give two errors: the first is
    // accepted and each later one is reported.
    const std::vector<PolarizationCase> cases{
        {"control polarization of h.units with r.tilt by 0.25;", {}},
        {"control polarization of h.units with r.tilt by 0;", {}},
        {"control polarization of h.units with r.tilt by 1;", {}},
        // The source resolves as an endpoint and then must name the port: a port alone is an unknown segment.
        {"control polarization of h.units with r2.tilt by 0.5;",
         {c + "(source): endpoint 'r2.tilt' " + kDash + " neznamy segment 'tilt'"}},
        {"control polarization of h.units with r2.scorer by 0.5;", {source}},
        {"control polarization of h.units with r.mute by 0.5;", {source}},
        {"control polarization of h.units with r.thin by 0.5;", {source}},
        {"control polarization of h.units with r by 0.5;",
         {c + "(source): endpoint 'r' konci u instance 'r' (controller R), ne u skupiny neuronu", source}},
        {"control polarization of h.units with r.tilt.x by 0.5;",
         {c + "(source): endpoint 'r.tilt.x' " + kDash + " za skupinou neuronu 'tilt' nelze pokracovat",
          source}},
        {"control polarization of h.units with r.tilt by 1.5;", {amount}},
        {"control polarization of h.units with r.tilt by -0.5;", {amount}},
        {"control polarization of h.units with r.tilt by gain;", {amount}},
        {"control polarization of f.units with r.tilt by 0.5;",
         {c + ": target musi lezet v modulu s blokem polarize"}},
        {"control polarization of r.tilt with r.tilt by 0.5;",
         {c + ": target musi lezet v modulu s blokem polarize"}},
        {"control polarization of h.units with r.tilt by 0.5; control polarization of h.units with r.tilt by "
         "0.5;"
         "control polarization of h.units with r.tilt by 0.5;",
         {c + ": jedna polarizacni jednotka smi mit jen jeden controller",
          c + ": jedna polarizacni jednotka smi mit jen jeden controller"}},
    };
    for (const PolarizationCase& p : cases) {
        const AnalysisResult result = analyzeSource(std::string(kPolarization) + R"(
            network n {
                use controller R as r; use controller R2 as r2; use module Hidden as h; use module Flat as f;
                )" + p.control + "\n}");
        // R and R2 are deliberately poor controllers; only the findings of the control item count here.
        Strings controlErrors;
        for (const std::string& error : result.errors) {
            // The prefix ends before the colon, so it also matches the endpoint errors, which go
            // on with (source).
            if (error.starts_with(c)) {
                controlErrors.push_back(error);
            }
        }
        EXPECT_EQ(controlErrors, p.errors) << p.control;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
