#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyze_source.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Runtime::RuntimeKind;
using Testing::analyzeSource;
using Strings = std::vector<std::string>;

// An experiment the experiment checks accept, so only the capability findings remain.
const std::string kExperiment =
    "stimulus s { run from 0 ms to 10 ms; }\n"
    "experiment e { hypothesis: H1; stimulus: s; seed: 1; fork at 5 ms; branches { intact { } cut { "
    "silence(a) "
    "at 5 ms; } } metrics { rate; } prediction: \"p\"; null: \"n\"; falsification: \"f\"; }";

// One source under one runtime kind. The `what` text never reaches the analyzer; it only names the
// row when a comparison fails.
struct CapabilityCase {
    const char* what;
    std::string source;
    RuntimeKind kind;
    // The full list in report order. An empty list means the source must produce no error at all,
    // not merely no capability error.
    Strings errors;
};

TEST(CapabilityCheck, RequirementsSurfacesAndExperiments) {
    // The rows pin an order of precedence for `requires`: an unknown name is reported before its
    // version is looked at (STDP version 7), and a wrong version hides that the runtime lacks the
    // capability (low_rank_adapter version 3). Version 4294967297 is 2^32 + 1, so a parser that
    // cut it to 32 bits would see 1 and accept it. Surface errors carry no row number and come
    // once per surface, however many blocks use it: two synapse blocks still give one runtime 2
    // error.
    const std::vector<CapabilityCase> cases{
        {"stdp without a version", "requires capability stdp;", RuntimeKind::Jorv, {}},
        {"a version jorv does not have",
         "\n\n\nrequires capability stdp version 2;",
         RuntimeKind::Jorv,
         {"radek 4: konstrukt 'requires' pozaduje capability 'stdp' ve verzi 2, ale podporovana je pouze "
          "verze 1"}},
        {"a version beyond 32 bits is never read as 1",
         "requires capability stdp version 4294967297;",
         RuntimeKind::Jorv,
         {"radek 1: konstrukt 'requires' pozaduje capability 'stdp' ve verzi 4294967297, ale podporovana je "
          "pouze verze 1"}},
        {"a capability jorv lacks",
         "\n\nrequires capability low_rank_adapter;",
         RuntimeKind::Jorv,
         {"radek 3: konstrukt 'requires' pozaduje capability 'low_rank_adapter', kterou runtime 'jorv' "
          "nema"}},
        {"a version mismatch hides the missing capability",
         "requires capability low_rank_adapter version 3;",
         RuntimeKind::Jorv,
         {"radek 1: konstrukt 'requires' pozaduje capability 'low_rank_adapter' ve verzi 3, ale podporovana "
          "je "
          "pouze verze 1"}},
        {"a table name no requirement may use",
         "requires capability spiking;",
         RuntimeKind::Jorv,
         {"radek 1: konstrukt 'requires' pozaduje neznamou capability 'spiking'"}},
        {"names match case-sensitively",
         "requires capability STDP version 7;",
         RuntimeKind::Jorv,
         {"radek 1: konstrukt 'requires' pozaduje neznamou capability 'STDP'"}},
        {"a synapse block without a pragma",
         "synapse d { delay 5 ms; }",
         RuntimeKind::Jorv,
         {"jazykovy povrch runtime 2 vyzaduje 'quelna \"2.0\";'"}},
        {"runtime 3 with its pragma", "quelna \"3.0\";\ntransformer t { layers 2; }", RuntimeKind::Jorv, {}},
        {"runtime 3 under the runtime 2 pragma",
         "quelna \"2.0\";\ntransformer t { layers 2; }",
         RuntimeKind::Jorv,
         {"jazykovy povrch runtime 3 vyzaduje 'quelna \"3.0\";'"}},
        {"each surface is tested on its own",
         "quelna \"0.4\";\nretriever r { top 3; }\nsynapse d { delay 5 ms; }\nzavk_levelized z { }",
         RuntimeKind::Jorv,
         {"jazykovy povrch runtime 2 vyzaduje 'quelna \"2.0\";'"}},
        {"all three surfaces without a pragma, each once",
         "synapse a { } synapse b { } rag_collection c { } zavk_v2 z { } retriever r { }",
         RuntimeKind::Jorv,
         {"jazykovy povrch runtime 2 vyzaduje 'quelna \"2.0\";'",
          "jazykovy povrch runtime 3 vyzaduje 'quelna \"3.0\";'",
          "jazykovy povrch Levelized ZAVK (zavk_levelized, retriever) vyzaduje 'quelna \"0.4\";'"}},
        {"neuron parameters need runtime 2 and imply event_driven",
         "neuron lif {\n  fire when v > 1;\n  tau_m 20 ms;\n}",
         RuntimeKind::Sync,
         {"radek 3: konstrukt 'neuron dynamics' pozaduje capability 'event_driven', kterou runtime 'sync' "
          "nema",
          "jazykovy povrch runtime 2 vyzaduje 'quelna \"2.0\";'"}},
        {"plasticity parameters need runtime 2",
         "quelna \"3.0\";\nplasticity p { a_plus 0.01; }",
         RuntimeKind::Jorv,
         {"jazykovy povrch runtime 2 vyzaduje 'quelna \"2.0\";'"}},
        {"an experiment under jorv", kExperiment, RuntimeKind::Jorv, {}},
        {"an experiment under transformer",
         kExperiment,
         RuntimeKind::Transformer,
         {"konstrukt 'experiment' pozaduje capability 'experiment', kterou runtime 'transformer' nema"}},
        {"an unknown runtime code has no capabilities",
         "requires capability recorder;\n" + kExperiment,
         static_cast<RuntimeKind>(9),
         {"radek 1: konstrukt 'requires' pozaduje capability 'recorder', kterou runtime 'unknown' nema",
          "konstrukt 'experiment' pozaduje capability 'experiment', kterou runtime 'unknown' nema"}},
    };
    for (const CapabilityCase& c : cases) {
        // Only errors are compared here, so a row says nothing about warnings.
        EXPECT_EQ(analyzeSource(c.source, c.kind).errors, c.errors) << c.what;
    }
}

// The same source goes to each named kind, so a difference between the results comes from the kind
// alone.
TEST(CapabilityCheck, EachRuntimeKindOffersItsOwnCapabilities) {
    struct KindCase {
        RuntimeKind kind;
        const char* name;
        bool recorder;
        bool experiment;
    };
    // The flags say what each runtime offers. In this table both flags agree per kind, but they
    // are kept apart because each one drives its own error.
    const std::vector<KindCase> kinds{
        {RuntimeKind::Sync, "sync", false, false},
        {RuntimeKind::Jorv, "jorv", true, true},
        {RuntimeKind::Transformer, "transformer", false, false},
        {RuntimeKind::Zavk, "zavk", true, true},
    };
    for (const KindCase& k : kinds) {
        // Built in report order: the `requires` error first, the experiment error second. For sync
        // both are pushed, giving two errors; for zavk neither is, so the list stays empty and the
        // source must pass.
        Strings expected;
        if (!k.recorder) {
            expected.push_back(
                "radek 1: konstrukt 'requires' pozaduje capability 'recorder', kterou runtime '" +
                std::string(k.name) + "' nema");
        }
        if (!k.experiment) {
            expected.push_back("konstrukt 'experiment' pozaduje capability 'experiment', kterou runtime '" +
                               std::string(k.name) + "' nema");
        }
        EXPECT_EQ(analyzeSource("requires capability recorder;\n" + kExperiment, k.kind).errors, expected)
            << k.name;
    }
    // Of the accepted names, jorv lacks only low_rank_adapter.
    const Strings accepted{"event_driven", "oscillator",       "realtime_delay",    "stdp",
                           "experiment",   "prediction",       "multimodal",        "recorder",
                           "realtime",     "relational_field", "virtualized_route", "clearance_homeostasis"};
    for (const std::string& name : accepted) {
        // No kind is passed, so the helper's default applies. Version 1 is written out, which also
        // proves that an explicit supported version behaves like the omitted one for these names.
        EXPECT_EQ(analyzeSource("requires capability " + name + " version 1;").errors, Strings{}) << name;
    }
}

TEST(CapabilityCheck, ReservedNamesAreReportedAtTheNestedFieldsOwnLineOncePerField) {
    const AnalysisResult result = analyzeSource(R"(quelna "2.0";
prediction p {
  channel c {
    targets global_error;
    inner {
      global_error = global_error;
    }
  }
  global_error;
}
recorder r { target global_error; }
)");
    const std::string reserved =
        ": rezervovane jmeno 'global_error' je zakazane; predikcni chyba musi mit lokalni cile";
    // Row 6 holds the name on both sides of the assignment yet is reported once, because the
    // report is per field. The hits at rows 4 and 6 show that nested blocks are searched, row 9
    // that a bare field counts. The recorder in row 11 targets the same name without an error, so
    // the ban applies to the prediction block and not to the word everywhere.
    EXPECT_EQ(result.errors, (Strings{"radek 4" + reserved, "radek 6" + reserved, "radek 9" + reserved}));
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
