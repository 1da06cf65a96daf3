// The lowering messages of routes, loops, availability controllers, counterfactual readouts, temporal
// banks and the lineage observer, each table in the order the checks run. Two declarations of one kind
// and name never reach these stages: the declaration check refuses them first.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "jorv_artifact/artifact_runtime.hpp"
#include "lowered_source.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Testing::errorOf;
using Testing::lowerSource;

// Times reach the builder in nanoseconds, so `100 * kMs` is the 100 ms horizon given to the builds
// here, and a bare `delay: 1000000` in a source below equals 1 ms.
constexpr std::int64_t kMs = 1'000'000;

// a[i] -> b[i] over the family `fast`, b[i] -> a[i] over `back`; c is unconnected. The routes `out`
// (primary) and `in` (return) run over them with content pop.a.
constexpr const char* kNetwork = R"(
synapse fast { delay = 1 ms; }
synapse back { delay = 2 ms; }
route out { synapse = fast; window = 5 ms; role = primary; content = pop.a; }
route in { synapse = back; window = 4 ms; role = return; content = pop.a; }
population p {
  neurons { a: lif[3]; b: lif[3]; c: lif[3]; }
  connect a -> b { pattern: one_to_one; weight: 0.5; synapse: fast; }
  connect b -> a { pattern: one_to_one; weight: 0.5; synapse: back; }
}
network net { use population p as pop; }
)";

// Declares the channels e1 and e2 and no e3. The temporal bank table puts it in front of its last
// row only, because the rows before it must fail without a prediction subsystem.
constexpr const char* kPrediction =
    "prediction pred { channel e1 { targets = pop.a; } channel e2 { targets = pop.b; } }\n";

// One row of a table: the text placed in front of kNetwork, and the complete message expected from
// it. A change of wording therefore breaks the row as surely as a change in the order of the
// checks.
struct Case {
    std::string declarations;
    std::string message;
};

// Lowers and builds each row separately, so one row cannot affect the next. A failure prints the
// declarations of its row, since the message alone is often shared by several rows.
void expectMessages(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Putting the row first lets it name routes that kNetwork declares further down, such as
        // `out`. kNetwork opens with a line break, so a row needs none at its end.
        const std::string source = c.declarations + kNetwork;
        // Both the lowering of the source and the build run inside the lambda, and any
        // std::exception is accepted. The table thus pins the text of the message, not its type or
        // the stage that raised it.
        EXPECT_EQ(errorOf<std::exception>(
                      [&] { buildArtifactRuntime(lowerSource(source), 1, 100 * kMs, {}, nullptr); }),
                  c.message)
            << c.declarations;
    }
}

// Most rows carry more than one fault, and the message shows which check came first. The first row
// has an unknown family and also lacks window, role and content, yet only the family is reported.
// Keep the later faults in place when editing a row, or it no longer pins the order.
TEST(RouteLowering, RoutesFailInCheckOrder) {
    const std::string route =
        "route x { synapse = fast; window = 5 ms; role = auxiliary; content = pop.a; }\n";
    // Leaving a field out gives the same message as a wrong value: no synapse reads like an
    // unknown one, and no role like `outbound`. The last two rows separate a content that does not
    // resolve, pop.zz, from one that does but has no edge of the family, pop.c.
    expectMessages({
        {"route x { synapse = nothing; }", "route 'x' selects an unknown or empty synapse family"},
        {"route x { window = 5 ms; }", "route 'x' selects an unknown or empty synapse family"},
        {"route x { synapse = fast; role = primary; }", "route 'x' needs a positive window"},
        {"route x { synapse = fast; window = 5 ms; }", "route role must be primary, return or auxiliary"},
        {"route x { synapse = fast; window = 5 ms; role = outbound; }",
         "route role must be primary, return or auxiliary"},
        {"route x { synapse = fast; window = 5 ms; role = primary; content = pop.zz; }",
         "route 'x' has an unresolved content population"},
        {"route x { synapse = fast; window = 5 ms; role = primary; content = pop.c; }",
         "route 'x' does not touch content in its declared direction"},
    });
    // A second route over the same family gets its own group over the same edges; entering the content
    // is touching it too.
    const std::unique_ptr<JorvArtifactRuntime> built = buildArtifactRuntime(
        lowerSource(route + "route y { synapse = fast; window = 1 ms; role = primary; content = pop.b; }\n" +
                    kNetwork),
        1, 100 * kMs, {}, nullptr);
    // Routes keep the order of their declarations, and the two added here stand in front of
    // kNetwork. The indices below rest on this: 0 is x, 1 is y and 2 is out. The assertion stops
    // the test before a wrong count could make them run past the end.
    ASSERT_EQ(built->routes.size(), 4u);  // x, y, out, in
    // x and out both select `fast`, so they hold the same edges, while the group ids must still
    // differ for each route to be addressed separately.
    EXPECT_EQ(built->routes[0].edges, built->routes[2].edges);
    EXPECT_NE(built->routes[0].groupId, built->routes[2].groupId);
    // The group is named "route:" plus the name of the route. The availability test below looks
    // its group up by the same rule, as `route:in`.
    EXPECT_EQ(built->runtime->engine().graph().edgeGroups().at(built->routes[1].groupId).name, "route:y");
}

TEST(RouteLowering, LoopsFailInCheckOrder) {
    // Three routes that are valid alone but wrong in a loop. `fast` runs from a to b, so outb
    // enters pop.b where an outbound route must leave it, and inb leaves pop.b where a return must
    // enter it. `side` runs the right way for a return into pop.a but has the role primary.
    const std::string routesOverB =
        "route outb { synapse = fast; window = 5 ms; role = primary; content = pop.b; }\n"
        "route inb { synapse = back; window = 5 ms; role = return; content = pop.b; }\n"
        "route side { synapse = back; window = 5 ms; role = primary; content = pop.a; }\n";
    // The order is known routes, then a distinct return route with the return role, then
    // direction, then content. The second message has two causes: `in` used on both sides has the
    // right role but is not distinct, and `side` is distinct but has the wrong role. The last two
    // rows pass all of that and fail on content alone, once missing and once `pop` where both
    // routes have pop.a.
    expectMessages({
        {"loop l { outbound = out; return = nope; content = pop.a; }",
         "loop 'l' references an unknown route"},
        {"loop l { return = in; content = pop.a; }", "loop 'l' references an unknown route"},
        {"loop l { outbound = in; return = in; content = pop.a; }",
         "loop needs a distinct route whose role is return"},
        {routesOverB + "loop l { outbound = out; return = side; content = pop.a; }",
         "loop needs a distinct route whose role is return"},
        {routesOverB + "loop l { outbound = outb; return = inb; content = pop.b; }",
         "loop outbound must leave content and return must enter it"},
        {"loop l { outbound = out; return = in; }", "loop content must resolve and match both routes"},
        {"loop l { outbound = out; return = in; content = pop; }",
         "loop content must resolve and match both routes"},
    });
    // An outbound route with the role "return" is fine while the return route is another one.
    const std::string accepted =
        "route out2 { synapse = fast; window = 5 ms; role = return; content = pop.a; }\n"
        "loop l { outbound = out2; return = in; content = pop.a; }\n";
    // out2 leaves pop.a over `fast` and `in` enters it over `back`, so direction and content hold,
    // and the role of out2 is the one unusual thing left to accept.
    EXPECT_EQ(buildArtifactRuntime(lowerSource(accepted + kNetwork), 1, 100 * kMs, {}, nullptr)->loops.size(),
              1u);
}

// The checks go route, population, thresholds, gains, timing, and last the one controller per
// route. The rows for thresholds and gains also lack dwell and sample_every, which shows that
// timing is checked after them.
TEST(RouteLowering, AvailabilityControllersFailInCheckOrder) {
    // Holds what a controller must state for itself. Population, gains and recovery are left out,
    // so the build at the end also proves that their defaults pass the checks. In the last row g
    // and h are each valid, and only their sharing of `out` is refused.
    const std::string valid = "open_above = 0.5; close_below = 0.1; dwell = 1 ms; sample_every = 1 ms;";
    expectMessages({
        {"availability g { population = pop.a; }", "availability 'g' references an unknown route"},
        {"availability g { route = nope; }", "availability 'g' references an unknown route"},
        {"availability g { route = out; population = pop.zz; }", "availability population is unresolved"},
        {"availability g { route = out; }", "availability needs non-negative close_below < open_above"},
        {"availability g { route = out; open_above = 0.5; close_below = 0.5; }",
         "availability needs non-negative close_below < open_above"},
        {"availability g { route = out; open_above = 0.5; close_below = -0.1; }",
         "availability needs non-negative close_below < open_above"},
        {"availability g { route = out; open_above = 0.5; open_gain = 0.5; closed_gain = 0.6; }",
         "availability gains need 0 <= closed_gain <= open_gain <= 1"},
        {"availability g { route = out; open_above = 0.5; open_gain = 1.5; }",
         "availability gains need 0 <= closed_gain <= open_gain <= 1"},
        {"availability g { route = out; open_above = 0.5; sample_every = 1 ms; }",
         "availability needs positive dwell/sample_every and non-negative recovery"},
        {"availability g { route = out; open_above = 0.5; dwell = 1 ms; }",
         "availability needs positive dwell/sample_every and non-negative recovery"},
        {"availability g { route = out; " + valid + " } availability h { route = out; " + valid + " }",
         "a route can have only one availability controller"},
    });
    // Without a population the controller watches its route's content; an open one leaves the gain alone.
    const std::unique_ptr<JorvArtifactRuntime> built = buildArtifactRuntime(
        lowerSource("availability g { route = in; " + valid + " }\n" + kNetwork), 1, 100 * kMs, {}, nullptr);
    // The name is filled in from the content of route `in`. The nodes are 0 to 2 because `a` is
    // the first group of the population and has three cells.
    EXPECT_EQ(built->availability.at(0).population, "pop.a");
    EXPECT_EQ(built->availability.at(0).nodes, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(built->runtime->engine().graph().findEdgeGroup("route:in").gain, 1.0);
}

// Faults inside the centers are reported before those of the readout as a whole: the number of
// centers, shared edges, readout population, window and capacity follow in that order.
TEST(RouteLowering, CounterfactualReadoutsFailInCheckOrder) {
    // Supplies a valid readout and window and closes the outer brace, so a row that ends with it
    // can fail only through its centers. The last three rows spell out their own ending because
    // the fault lies there.
    const std::string tail = " readout = pop.c; window = 5 ms; }";
    // A center with only an occupancy counts as naming an unknown route. Different route names are
    // not enough either: out and out2 pass the uniqueness check, but both select `fast` and so
    // share its edges.
    expectMessages({
        {"counterfactual_readout cr { center { route = nope; } center { route = in; }" + tail,
         "counterfactual_readout center references an unknown route"},
        {"counterfactual_readout cr { center { occupancy = in; } center { route = in; }" + tail,
         "counterfactual_readout center references an unknown route"},
        {"counterfactual_readout cr { center { route = in; } center { route = in; }" + tail,
         "counterfactual_readout center routes must be unique"},
        {"counterfactual_readout cr { center { route = out; occupancy = nope; } center { route = in; }" +
             tail,
         "counterfactual_readout occupancy references an unknown route"},
        {"counterfactual_readout cr { center { route = out; occupancy = in; occupancy = in; } center { route "
         "= in; }" +
             tail,
         "counterfactual_readout occupancy routes must be unique per center"},
        {"counterfactual_readout cr { center { route = out; }" + tail,
         "counterfactual_readout needs at least two centers"},
        {"route out2 { synapse = fast; window = 5 ms; role = primary; content = pop.a; }\n"
         "counterfactual_readout cr { center { route = out; } center { route = out2; }" +
             tail,
         "counterfactual_readout center routes must not share edges"},
        {"counterfactual_readout cr { center { route = out; } center { route = in; } window = 5 ms; }",
         "counterfactual_readout readout population is unresolved"},
        {"counterfactual_readout cr { center { route = out; } center { route = in; } readout = pop.c; }",
         "counterfactual_readout needs a positive window"},
        {"counterfactual_readout cr { center { route = out; } center { route = in; } readout = pop.c; window "
         "= 5 ms; "
         "capacity = 0; }",
         "capacity credit parameters are invalid"},
    });
    // An occupancy list may name a route that is also a center.
    const std::unique_ptr<JorvArtifactRuntime> built = buildArtifactRuntime(
        lowerSource(
            "counterfactual_readout cr { center { route = out; occupancy = in; } center { route = in; }" +
            tail + kNetwork),
        1, 100 * kMs, {}, nullptr);
    // There is one list per center, in the order of the centers. A center without occupancy keeps
    // an empty list, so the outer index stays the index of the center.
    EXPECT_EQ(built->counterfactualReadouts.at(0).occupancy,
              (std::vector<std::vector<std::string>>{{"in"}, {}}));
}

// The windows of the bank come first, then each entry, then the number of entries, and last the
// link to the prediction channels.
TEST(RouteLowering, TemporalBanksFailInCheckOrder) {
    const std::string head = "temporal_bank tb { valid_window = 5 ms; stale_after = 10 ms; ";
    // A valid pair of entries, whose final brace closes the bank. The lag of 2 ms on b is needed,
    // because without it both entries would have the default lag and be refused as duplicates.
    const std::string entries =
        "entry a { route = out; error_channel = e1; } entry b { route = in; error_channel = e2; lag = 2 ms; "
        "} }";
    // The limits are tested from just outside: 5 ms valid against 4 ms stale, and a lag of 11 ms
    // against 10 ms stale. `head + entries` is complete in itself and fails only for want of a
    // prediction subsystem. With kPrediction in front, the last row gets past that check and fails
    // on e3.
    expectMessages({
        {"temporal_bank tb { stale_after = 10 ms; " + entries,
         "temporal_bank needs positive valid_window <= stale_after"},
        {"temporal_bank tb { valid_window = 5 ms; stale_after = 4 ms; " + entries,
         "temporal_bank needs positive valid_window <= stale_after"},
        {head + "entry a { route = out; } }",
         "temporal_bank entry needs a name, error_channel and known route"},
        {head + "entry a { route = nope; error_channel = e1; } }",
         "temporal_bank entry needs a name, error_channel and known route"},
        {head + "entry a { route = out; error_channel = e1; lag = 11 ms; } }",
         "temporal_bank entry lag exceeds stale_after"},
        {head + "entry a { route = out; error_channel = e1; maximum = -1; } }",
         "temporal_bank entry has an invalid spike readout"},
        {head + "entry a { route = out; error_channel = e1; } entry b { route = in; error_channel = e2; } }",
         "temporal_bank entries need unique names, routes and lags"},
        {head + "entry a { route = out; error_channel = e1; } entry a { route = in; error_channel = e2; lag "
                "= 1 ms; } }",
         "temporal_bank entries need unique names, routes and lags"},
        {head + "entry a { route = out; error_channel = e1; } }",
         "temporal_bank needs at least two temporal routes"},
        {head + entries, "temporal_bank precision requires a prediction subsystem"},
        {std::string(kPrediction) + head +
             "entry a { route = out; error_channel = e1; } entry b { route = in; error_channel = e3; lag = 2 "
             "ms; } }",
         "temporal_bank entry references an unknown error channel"},
    });
}

// The capacity is read as a floating-point number, so it must be shown to be whole and to fit 64
// bits. 18446744073709551616.0 is exactly 2^64, one more than an unsigned 64-bit integer can hold.
TEST(RouteLowering, TheLineageObserverNeedsARouteAndAWholeCapacity) {
    expectMessages({
        {"lineage lin { enabled = false; }", "a declared lineage observer must be enabled or omitted"},
        {"lineage lin { capacity = 0; }", "lineage capacity must be a positive integer"},
        {"lineage lin { capacity = 1.5; }", "lineage capacity must be a positive integer"},
        {"lineage lin { capacity = 18446744073709551616.0; }", "lineage capacity must be a positive integer"},
    });
    // A network of its own is needed here because kNetwork already declares the routes out and in.
    const std::string noRoutes = R"(
lineage lin { capacity = 4; }
population p { neurons { a: lif[2]; } connect a -> a { pattern: full; weight: 0.5; delay: 1000000; } }
network net { use population p as pop; }
)";
    EXPECT_EQ(errorOf<std::exception>(
                  [&] { buildArtifactRuntime(lowerSource(noRoutes), 1, 100 * kMs, {}, nullptr); }),
              "lineage observer needs at least one route");

    // The largest capacity below 2^64 is accepted and allocates nothing up front.
    const std::unique_ptr<JorvArtifactRuntime> large = buildArtifactRuntime(
        lowerSource(std::string("lineage lin { capacity = 18446744073709549568.0; }\n") + kNetwork), 1,
        100 * kMs, {}, nullptr);
    // This value is 2^64 - 2048. Doubles just below 2^64 lie 2048 apart, so it is the nearest one
    // that still fits.
    EXPECT_EQ(large->lineage->capacity(), 18446744073709549568u);
    // Without a lineage declaration the pointer stays null, so code that uses the observer has to
    // test it first.
    EXPECT_EQ(buildArtifactRuntime(lowerSource(kNetwork), 1, 100 * kMs, {}, nullptr)->lineage, nullptr);
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
