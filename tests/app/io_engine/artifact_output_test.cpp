/*
 * Pins the exact text of the output log, byte for byte, by pushing records into a log and
 * rendering it.
 */
#include "app/io_engine/artifact_output.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace Trelvik::Core::Orchestration {
namespace {

std::string render(const std::vector<OutputRecord>& records) {
    OutputRecordLog log;
    for (const OutputRecord& record : records) {
        log.push(record);
    }
    return renderOutputLog(log);
}

TEST(ArtifactOutput, WritesOneSortedCompactLinePerRecordWithShortestFloat32Text) {
    const std::vector<OutputRecord> records{
        {"sink",
         "in",
         "wire",
         5,
         {1, 0},
         18446744073709551615u,
         "artifact-input:src:0",
         "public-system",
         {0.1f, 1.0f, -2.5f, 16777216.0f}},
        {"sink2", "in", "wire2", -3, {2, 7}, 0, "p", "r", {std::numeric_limits<float>::quiet_NaN()}},
    };
    // Keys are in alphabetical order, in the nested message object too. Values are printed as the
    // double nearest to the stored float32, so 0.1f becomes 0.10000000149011612, and whole numbers
    // keep a ".0". The hash is the largest unsigned 64-bit value and must not turn negative or
    // lose digits. NaN has no JSON form and becomes null.
    EXPECT_EQ(
        render(records),
        R"({"connection":"wire","content_hash":18446744073709551615,"engine":"sink",)"
        R"("message":{"counter":0,"epoch":1},"port":"in","provenance":"artifact-input:src:0",)"
        R"("run":"public-system","schema":"quelna-output-v1","time":5,)"
        R"("values":[0.10000000149011612,1.0,-2.5,16777216.0]})"
        "\n"
        R"({"connection":"wire2","content_hash":0,"engine":"sink2","message":{"counter":7,"epoch":2},)"
        R"("port":"in","provenance":"p","run":"r","schema":"quelna-output-v1","time":-3,"values":[null]})"
        "\n");
}

TEST(ArtifactOutput, IsEmptyWithoutRecordsAndKeepsNonAsciiText) {
    EXPECT_EQ(render({}), "");
    const std::vector<OutputRecord> records{{"s", "in", "c", 0, {}, 0, "zdroj-\xc5\xa1", "r", {}}};
    EXPECT_NE(render(records).find("\"provenance\":\"zdroj-\xc5\xa1\""), std::string::npos);
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
