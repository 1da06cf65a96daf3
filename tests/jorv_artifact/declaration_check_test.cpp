/*
 * Feeds declarations to validateDeclarations and compares the text of the exception it throws, or
 * the marker "<no error>" when it accepts them. Most cases are short sources passed through
 * lowerSource; declarations without a name are put into the topology by hand. The last test checks
 * the schema table itself: its size, its singleton kinds and how deep its bodies nest. Since whole
 * messages are compared, both the wording and the choice of which fault is reported first are
 * fixed here.
 */
#include "jorv_artifact/declaration_check.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "jorv_artifact/declaration_schema.hpp"
#include "lowered_source.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Testing::errorOf;
using Testing::lowerSource;

// errorOf runs the check and hands back the message of an std::invalid_argument, so accepted and
// rejected sources can share one table of strings.
std::string checkOf(const Quelna::RuntimeTopology& topology) {
    return errorOf<std::invalid_argument>([&] { validateDeclarations(topology); });
}

// Each row gives one source and the one message expected for it, so a source with several faults
// also pins the order of the checks.
TEST(DeclarationCheck, SourcesAndTheFaultEachReports) {
    struct Case {
        const char* source;
        const char* message;
    };
    // Some rows hold rules that are easy to miss. Two recorders named r report the duplicate pair,
    // not the singleton rule. A plasticity with a `when` block does not count towards the
    // singleton limit. Empty braces count as no body: they are accepted after tau_m but rejected
    // for axis. A nested path uses the field's name without its label, so `axis x` in f is
    // reported as f.axis. Fields such as center and occupancy may repeat, while route may not.
    const std::vector<Case> cases{
        // kinds the circuit language accepts but a JORV engine does not
        {"transformer t { }", "unsupported JORV declaration 'transformer'"},
        {"retriever r { }", "unsupported JORV declaration 'retriever'"},
        {"zavk_levelized z { }", "unsupported JORV declaration 'zavk_v2'"},
        // repeated declarations: the (kind, name) pair first, then the singleton rule
        {"synapse fast { } synapse fast { }", "duplicate JORV declaration 'synapse fast'"},
        {"synapse fast { } synapse slow { }", "<no error>"},
        {"neuron fast { tau_m = 1 ms; } synapse fast { }", "<no error>"},
        {"plasticity a { tau_pre = 1 ms; } plasticity b { tau_post = 1 ms; }",
         "JORV declaration 'plasticity' may appear only once"},
        {"plasticity a { when x { w += 1; } } plasticity b { tau_post = 1 ms; }", "<no error>"},
        {"recorder r { } recorder r { }", "duplicate JORV declaration 'recorder r'"},
        {"recorder a { } recorder b { }", "JORV declaration 'recorder' may appear only once"},
        // neuron declarations are checked before every general one, wherever they stand
        {"transformer t { } neuron lif { tau_m = 1 ms { a; } }",
         "JORV field 'tau_m' has an unexpected body in neuron lif"},
        {"neuron lif { tau_m = 1 ms { } }", "<no error>"},
        {"neuron n { clearance_modulator; }", "JORV field 'clearance_modulator' needs a body in neuron n"},
        {"neuron n { clearance_modulator { pulse = 1; spread = 2; } }",
         "unknown JORV field 'spread' in neuron n.clearance_modulator"},
        // names and repetition within one list
        {"synapse s { weight = 1; }", "unknown JORV field 'weight' in synapse s"},
        {"synapse s { delay = 1 ms; delay = 2 ms; }", "duplicate JORV field 'delay' in synapse s"},
        {"plasticity p { rule = stdp; tau_pre = 20 ms; }", "<no error>"},
        {"plasticity p { polarity = excitatory; }", "unknown JORV field 'polarity' in plasticity p"},
        // bodies: required, refused, checked under the nested path
        {"field f { axis x; }", "JORV field 'axis' needs a body in field f"},
        {"field f { axis x { } }", "JORV field 'axis' needs a body in field f"},
        {"field f { axis x { colour = red; } }", "unknown JORV field 'colour' in field f.axis"},
        {"field grid { axis x { unit = mm; size = 2; } axis y { unit = mm; size = 3; } history = 1 ms; }",
         "<no error>"},
        {"field f { history = 1 ms; history = 2 ms; }", "duplicate JORV field 'history' in field f"},
        {"synapse s { delay = 1 ms { min = 1; } }", "JORV field 'delay' has an unexpected body in synapse s"},
        {"recorder r { features; }", "<no error>"},
        {"recorder r { features { spikes; membrane; } }", "<no error>"},
        {"recorder r { features { spikes; spikes; } }", "duplicate JORV field 'spikes' in recorder r.features"},
        {"recorder r { features { spikes { x; } } }",
         "JORV field 'spikes' has an unexpected body in recorder r.features"},
        {"counterfactual_readout c { center { route = a; occupancy a; occupancy b; } center { route = b; } }",
         "<no error>"},
        {"counterfactual_readout c { center { route = a; route = b; } }",
         "duplicate JORV field 'route' in counterfactual_readout c.center"},
        {"prediction p { channel a { targets = x; } channel b { gain = 1; } }",
         "unknown JORV field 'gain' in prediction p.channel"},
        {"workspace w { coalition a { population = x; } broadcast b { population = y; } }", "<no error>"},
        {"temporal_bank t { entry e { lag = 1 ms; lag = 2 ms; } }",
         "duplicate JORV field 'lag' in temporal_bank t.entry"},
    };
    for (const Case& c : cases) {
        // The source is printed on failure to identify the row, as the expected message can be the
        // same for several rows.
        EXPECT_EQ(checkOf(lowerSource(c.source)), c.message) << c.source;
    }
}

// The two messages treat an empty name differently: the path drops the blank and ends in
// `lineage`, while the pair keeps it and reads 'synapse ' with a trailing blank.
TEST(DeclarationCheck, AnUnnamedDeclarationKeepsTheBlankInItsPairButNotInItsPath) {
    Quelna::RuntimeTopology topology;
    topology.runtimeConstructs.push_back({"lineage", "", {{"bogus", {}, {}, 1}}, 1});
    EXPECT_EQ(checkOf(topology), "unknown JORV field 'bogus' in lineage");
    // The assignment replaces the lineage declaration, so its unknown field cannot be reported
    // ahead of the duplicate.
    topology.runtimeConstructs = {{"synapse", "", {}, 1}, {"synapse", "", {}, 2}};
    EXPECT_EQ(checkOf(topology), "duplicate JORV declaration 'synapse '");
}

// The counts make a change to the table deliberate: adding a kind or a singleton means updating
// this test as well.
TEST(DeclarationCheck, TheTableHoldsTwentyOneKindsAndSevenSingletons) {
    const DeclarationSchema& schema = declarationSchema();
    EXPECT_EQ(schema.size(), 21u);
    // Equal addresses show that repeated calls return the same table and do not build a new one.
    EXPECT_EQ(&schema, &declarationSchema());
    for (const std::string& kind : singletonDeclarationKinds()) {
        // A singleton kind missing from the schema would name a declaration that the table does
        // not describe.
        EXPECT_TRUE(schema.contains(kind)) << kind;
    }
    EXPECT_EQ(singletonDeclarationKinds().size(), 7u);
    // Bodies never nest further than one level, and only the recorder's features body is open.
    std::vector<std::string> open;
    for (const auto& [kind, fields] : schema) {
        for (const auto& [name, body] : fields.bodies) {
            EXPECT_TRUE(body->bodies.empty()) << kind << "." << name;
            // An open body accepts field names that the table does not list, as with `spikes`
            // above, so a second one would let misspelt names through unreported.
            if (body->openFields) {
                open.push_back(kind + "." + name);
            }
        }
    }
    EXPECT_EQ(open, std::vector<std::string>{"recorder.features"});
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
