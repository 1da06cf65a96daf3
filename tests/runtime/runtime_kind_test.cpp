/*
 * Pins the mappings between runtime names, kind codes, capability bits and capability names.
 * Several names may lead to one kind, but each kind has a single name going back. A capability's
 * code is also its bit position in the mask, so the tables here must change together with the
 * enums. Codes outside the tables give "unknown", 0 or an empty mask, whereas an unknown name
 * throws.
 */
#include "runtime/runtime_kind.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Trelvik::Core::Runtime {
namespace {

using Cap = RuntimeCapability;

// The list as it appears in the error text: the same names in the same order as
// runtimeKindNames(), aliases included, joined by a comma and a space.
constexpr const char* kExpectedNames = "sync, jorv, transformer, zavk, zavk-levelized, zavk-v2";

TEST(RuntimeKindFromName, AcceptsEveryNameAndAlias) {
    const struct {
        const char* name;
        RuntimeKind kind;
    } cases[] = {
        {"sync", RuntimeKind::Sync},
        {"jorv", RuntimeKind::Jorv},
        {"transformer", RuntimeKind::Transformer},
        {"zavk", RuntimeKind::Zavk},
        {"zavk-levelized", RuntimeKind::Zavk},
        {"zavk-v2", RuntimeKind::Zavk},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtimeKindFromName(c.name), c.kind) << c.name;
    }
    EXPECT_EQ(runtimeKindNames(),
              (std::vector<std::string>{"sync", "jorv", "transformer", "zavk", "zavk-levelized", "zavk-v2"}));
}

TEST(RuntimeKindFromName, RefusesAnythingButAnExactMatchWithTheFullList) {
    const std::string refused[] = {"Jorv", " jorv", "jorv ", "", "zavk-v3", "unknown"};
    for (const std::string& name : refused) {
        // ADD_FAILURE does not throw, so a wrongly accepted name is reported and the loop goes on
        // to the others.
        try {
            runtimeKindFromName(name);
            ADD_FAILURE() << "accepted '" << name << "'";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), "unknown runtime '" + name + "' (expected " + kExpectedNames + ")");
        }
    }
    // Compared as bytes, not as a C string.
    EXPECT_THROW(runtimeKindFromName(std::string("jorv\0", 5)), std::invalid_argument);
}

TEST(RuntimeKindName, NamesTheKindsAndAnswersUnknownOutsideTheTable) {
    // Code 3 gives "zavk", whichever alias was parsed. Code 4 is the first one past the table.
    const struct {
        std::uint8_t code;
        const char* name;
    } cases[] = {{0, "sync"}, {1, "jorv"}, {2, "transformer"}, {3, "zavk"}, {4, "unknown"}, {255, "unknown"}};
    for (const auto& c : cases) {
        // The code is widened to int because a uint8_t would print as a character.
        EXPECT_EQ(runtimeKindName(static_cast<RuntimeKind>(c.code)), c.name) << int{c.code};
    }
}

TEST(RuntimeCapabilityMask, GivesEachKindItsMembersAndOtherCodesNothing) {
    const struct {
        std::uint8_t code;
        std::uint64_t mask;
        std::vector<Cap> members;
    } cases[] = {
        {0,
         0x385,
         {Cap::RateActivation, Cap::Spiking, Cap::LowRankAdapter, Cap::SoftmaxReadout, Cap::ConstructCmod}},
        {1,
         0xE03C7E,
         {Cap::EventDriven, Cap::Spiking, Cap::Oscillator, Cap::RealtimeDelay, Cap::Stdp, Cap::Experiment,
          Cap::Prediction, Cap::Multimodal, Cap::Recorder, Cap::Realtime, Cap::RelationalField,
          Cap::VirtualizedRoute, Cap::ClearanceHomeostasis}},
        {2,
         0x7C000,
         {Cap::TokenSequence, Cap::EmbeddingIo, Cap::Autoregressive, Cap::KvCache, Cap::TransformerTraining}},
        {3, 0x181040, {Cap::Experiment, Cap::Recorder, Cap::RepresentationSearch, Cap::CompiledGraph}},
        {4, 0, {}},
        {255, 0, {}},
    };
    for (const auto& c : cases) {
        std::uint64_t fromMembers = 0;
        for (const Cap member : c.members) {
            // Rebuilds the mask from the enum values, so a renumbered capability fails here even
            // if the mask function still returns the old number. For code 0, bits 0, 2, 7, 8 and 9
            // give 1 + 4 + 128 + 256 + 512 = 0x385.
            fromMembers |= std::uint64_t{1} << static_cast<unsigned>(member);
        }
        EXPECT_EQ(fromMembers, c.mask) << int{c.code};
        EXPECT_EQ(runtimeCapabilityMask(static_cast<RuntimeKind>(c.code)), c.mask) << int{c.code};
    }
    const std::uint64_t shared =
        runtimeCapabilityMask(RuntimeKind::Jorv) & runtimeCapabilityMask(RuntimeKind::Zavk);
    EXPECT_EQ(shared, (1U << 6) | (1U << 12));  // experiment and recorder
}

TEST(CapabilityName, NamesAllTwentyFourCodesInVersionOne) {
    const char* names[] = {"rate_activation",
                           "event_driven",
                           "spiking",
                           "oscillator",
                           "realtime_delay",
                           "stdp",
                           "experiment",
                           "low_rank_adapter",
                           "softmax_readout",
                           "construct_cmod",
                           "prediction",
                           "multimodal",
                           "recorder",
                           "realtime",
                           "token_sequence",
                           "embedding_io",
                           "autoregressive",
                           "kv_cache",
                           "transformer_training",
                           "representation_search",
                           "compiled_graph",
                           "relational_field",
                           "virtualized_route",
                           "clearance_homeostasis"};
    // The array index is the capability code, so the order of the names is part of the check.
    for (std::uint8_t code = 0; code < 24; ++code) {
        EXPECT_EQ(capabilityName(code), names[code]) << int{code};
        EXPECT_EQ(isKnownCapability(code), 1U) << int{code};
    }
    // 24 is the first code past the names. 63 would still fit as a bit in the 64-bit mask, yet it
    // is unknown too.
    for (const std::uint8_t code : {std::uint8_t{24}, std::uint8_t{63}, std::uint8_t{255}}) {
        EXPECT_EQ(capabilityName(code), "unknown") << int{code};
        EXPECT_EQ(isKnownCapability(code), 0U) << int{code};
    }
}

}  // namespace
}  // namespace Trelvik::Core::Runtime
