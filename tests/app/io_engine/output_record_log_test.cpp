/*
 * Pushes five hand-made records into a log and checks that they come back unchanged and in order,
 * first by index and then through forEach. Both passes compare against the same vector with
 * expectSame, which checks the fields one by one and turns the float values into bit patterns
 * before comparing them.
 */
#include "app/io_engine/output_record_log.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace Trelvik::Core::Orchestration {
namespace {

// Float equality is too weak here: -0.0f == 0.0f holds and a NaN never equals itself, whereas the
// patterns 0x80000000 and 0x00000000 differ and identical NaN payloads match.
std::vector<std::uint32_t> bitsOf(const std::vector<float>& values) {
    std::vector<std::uint32_t> bits;
    for (const float value : values) {
        bits.push_back(std::bit_cast<std::uint32_t>(value));
    }
    return bits;
}

void expectSame(const OutputRecord& got, const OutputRecord& want) {
    EXPECT_EQ(got.engine, want.engine);
    EXPECT_EQ(got.port, want.port);
    EXPECT_EQ(got.connection, want.connection);
    EXPECT_EQ(got.modelTime, want.modelTime);
    EXPECT_EQ(got.messageId, want.messageId);
    EXPECT_EQ(got.contentHash, want.contentHash);
    EXPECT_EQ(got.provenance, want.provenance);
    EXPECT_EQ(got.run, want.run);
    EXPECT_EQ(bitsOf(got.values), bitsOf(want.values));  // bit for bit: signed zeros and NaN payloads
}

TEST(OutputRecordLogTest, GivesBackEveryRecordAsCommitted) {
    const float nan = std::bit_cast<float>(0x7fc12345u);
    const float tiny = std::numeric_limits<float>::denorm_min();
    // Texts repeat, change and come back; two sinks interleave; values are empty, zero, long or odd.
    const std::vector<OutputRecord> records{
        {"sink", "in", "wire", 0, {1, 0}, 11, "artifact-input:src:0", "public-system", {}},
        {"sink", "in", "wire", 5, {1, 1}, 12, "artifact-input:src:1", "public-system", {-0.0f, 0.0f, 0.0f}},
        {"other", "x", "w2", 5, {2, 0}, 13, "engine:a:b", "public-system", {nan, tiny, 1.5f}},
        {"sink", "in", "wire", 9, {1, 2}, 14, "artifact-input:src:1", "public-system", std::vector<float>(300, 0.0f)},
        {"sink", "in", "wire", -3, {1, 3}, 0, "", "", {2.0f}},
    };
    OutputRecordLog log;
    EXPECT_TRUE(log.empty());
    for (const OutputRecord& record : records) {
        log.push(record);
    }
    // Fatal on mismatch, because the loop below indexes the log up to the size of records.
    ASSERT_EQ(log.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        expectSame(log[i], records[i]);
    }
    std::size_t seen = 0;
    // records.at throws if forEach visits a sixth record; the count checked afterwards catches a
    // walk that stops early.
    log.forEach([&](const OutputRecord& record) { expectSame(record, records.at(seen++)); });
    EXPECT_EQ(seen, records.size());
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
