/*
 * Holds the table of declaration kinds with the field names, repeatable names and nested bodies
 * that each accepts. Small helpers build the schemas by value, buildSchema assembles them under
 * their kind, and declarationSchema hands out one shared constant table. Only the shape of a
 * declaration is described here, with no value types or required fields. The kinds limited to one
 * occurrence are kept in a separate set, which has to use the same spelling as the table.
 */
#include "jorv_artifact/declaration_schema.hpp"

#include <initializer_list>
#include <utility>

namespace Trelvik::Core::Orchestration {
namespace {

using Names = std::initializer_list<const char*>;

// A repeatable name has to be listed in both arguments: `repeatable` only lifts the duplicate
// test, and a closed schema refuses a name that is missing from `fields`.
FieldSchema schema(Names fields, Names repeatable = {}) {
    FieldSchema result;
    result.fields.insert(fields.begin(), fields.end());
    result.repeatable.insert(repeatable.begin(), repeatable.end());
    return result;
}

// Attaches `body` to a field that the owner must also list among its names, since the body alone
// does not make the name allowed. Owner and result are passed by value, so calls can be nested or
// applied one after another.
FieldSchema withBody(FieldSchema owner, const char* field, FieldSchema body) {
    owner.bodies.emplace(field, std::make_unique<const FieldSchema>(std::move(body)));
    return owner;
}

// Accepts all names, and because it holds no bodies, none of them may have children of its own.
FieldSchema openSchema() {
    FieldSchema result;
    result.openFields = true;
    return result;
}

// Adding a field means adding its name here, or the declaration check rejects it before any value
// is read. A field that takes a body needs both its name in the list and a withBody call.
DeclarationSchema buildSchema() {
    DeclarationSchema table;
    // `clearance_modulator` has a closed body with names in it, so it cannot be written bare; one
    // child out of the three is enough for the check.
    table.emplace("neuron",
                  withBody(schema({"tau_m", "tau_a", "threshold", "refractory", "hazard", "stochastic_scale",
                                   "hazard_beta", "explicit_memory", "coincidence_gain", "adaptation_increment",
                                   "adaptation_clearance", "clearance_modulator"}),
                           "clearance_modulator", schema({"pulse", "tau", "accumulation"})));
    // No field here has a body, so nested fields under any of them are refused.
    table.emplace("synapse", schema({"delay", "min_delay", "polarity"}));
    table.emplace("plasticity", schema({"rule", "tau_pre", "tau_post", "a_plus", "a_minus"}));
    table.emplace("homeostasis", schema({"cap"}));
    table.emplace("outcome_eligibility", schema({"tau", "horizon", "outcomes", "attribution"}));
    // The open body lets `features` stand alone or list arbitrary names, each at most once.
    table.emplace("recorder", withBody(schema({"sample_every", "features"}), "features", openSchema()));
    table.emplace("modality", schema({"delay", "gain", "target"}));

    // Four of these fields take bodies, so the schema is built up in steps. A declaration can hold
    // several `axis`, `neighbor` and `binding` entries but only one `provenance`.
    FieldSchema field = schema({"axis", "neighborhood", "neighbor", "binding", "history", "stateful", "valid_from",
                                "valid_until", "provenance"},
                               {"axis", "neighbor", "binding"});
    field = withBody(std::move(field), "axis", schema({"unit", "size", "topology", "periodic"}));
    field = withBody(std::move(field), "neighbor", schema({"first", "second"}));
    field = withBody(std::move(field), "binding", schema({"channel", "population", "offset", "count"}));
    field = withBody(std::move(field), "provenance", schema({"source", "transform", "version"}));
    table.emplace("field", std::move(field));

    // Each `coupling` body is checked as a list of its own, so two couplings may each have a
    // `target`, while two targets within one coupling are refused.
    table.emplace("oscillator", withBody(schema({"frequency", "phase", "amplitude", "coupling"}, {"coupling"}),
                                         "coupling", schema({"target", "strength"})));
    table.emplace("phase_modulation", schema({"oscillator", "target", "amplitude", "offset", "neurons"}));
    // `channel` may repeat, although the prediction declaration itself is limited to one by the
    // singleton set.
    table.emplace("prediction",
                  withBody(schema({"plasticity_sensitivity", "plasticity_mode", "channel"}, {"channel"}), "channel",
                           schema({"targets", "precision", "clamp", "strength"})));
    table.emplace("actuator", schema({"excite", "inhibit", "window", "gain"}));

    // Both participant lists are written as repeated blocks, so three coalitions are three
    // `coalition` fields, each with its own `population`.
    FieldSchema workspace = schema({"coalition", "broadcast", "recurrent_weight", "lateral_weight",
                                    "broadcast_weight", "feedback_weight", "recurrent_delay", "lateral_delay",
                                    "broadcast_delay", "feedback_delay"},
                                   {"coalition", "broadcast"});
    workspace = withBody(std::move(workspace), "coalition", schema({"population"}));
    workspace = withBody(std::move(workspace), "broadcast", schema({"population"}));
    table.emplace("workspace", std::move(workspace));

    table.emplace("route", schema({"synapse", "window", "role", "content"}));
    table.emplace("loop", schema({"outbound", "return", "content"}));
    table.emplace("availability", schema({"route", "population", "open_above", "close_below", "open_gain",
                                          "closed_gain", "dwell", "recovery", "sample_every", "initial_open"}));
    // Repetition is granted per level: `center` repeats in the declaration and `occupancy` repeats
    // within a center, but each center has at most one `route`.
    table.emplace("counterfactual_readout",
                  withBody(schema({"center", "readout", "window", "scale", "bias", "minimum", "maximum", "capacity",
                                   "capacity_exponent", "minimum_availability", "contribution_floor",
                                   "credit_budget"},
                                  {"center"}),
                           "center", schema({"route", "occupancy"}, {"occupancy"})));
    // The bank's own limits and rates occur once, while each repeated `entry` carries its own
    // `route`, `lag` and scaling fields. Names such as `scale` belong to the entry and are unknown
    // at the outer level.
    table.emplace("temporal_bank",
                  withBody(schema({"valid_window", "stale_after", "precision_alpha", "precision_eta", "target_error",
                                   "minimum_precision", "maximum_precision", "initial_precision",
                                   "confidence_alpha", "confidence_eta", "minimum_confidence",
                                   "maximum_confidence", "initial_confidence", "entry"},
                                  {"entry"}),
                           "entry",
                           schema({"route", "error_channel", "lag", "readout_window", "scale", "bias", "minimum",
                                   "maximum"})));
    table.emplace("workspace_observer",
                  withBody(schema({"window", "step", "ignition_rate", "coalition"}, {"coalition"}), "coalition",
                           schema({"population"})));
    // Nothing in these two entries says that they may occur only once; that comes from the
    // singleton set below, so a new kind of this sort needs both.
    table.emplace("lineage", schema({"enabled", "capacity"}));
    table.emplace("learning_gate", schema({"enabled"}));
    return table;
}

}  // namespace

// The table is built on the first call, which the language guarantees to happen once even with
// several threads, and it lives until the program ends. A check context can therefore keep a plain
// reference to it.
const DeclarationSchema& declarationSchema() {
    static const DeclarationSchema table = buildSchema();
    return table;
}

const std::set<std::string, std::less<>>& singletonDeclarationKinds() {
    // Kinds left out of this set, such as `neuron` or `route`, may occur many times under
    // different names. A kind named only here would still be refused as unsupported, because the
    // table is consulted first.
    static const std::set<std::string, std::less<>> kinds{
        "plasticity", "homeostasis", "outcome_eligibility", "recorder", "prediction", "lineage", "learning_gate",
    };
    return kinds;
}

}  // namespace Trelvik::Core::Orchestration
