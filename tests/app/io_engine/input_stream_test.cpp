/*
 * Runs readInputRecords over small in-memory streams and checks what it leaves in the shared state
 * or which error it throws. A stream holds one JSON record per line, and a record must name an
 * engine defined as a source, so the tests define a source and a sink first. Accepted records are
 * listed in inputRecords while their values go to inputPayloads, joined by a sequence number.
 * Faults the reader finds itself arrive as std::invalid_argument with an exact message; JSON of
 * the wrong shape arrives as the library's own exception.
 */
#include "app/io_engine/input_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace Trelvik::Core::Orchestration {
namespace {

EngineSpec engineNamed(std::string id) {
    EngineSpec engine;
    engine.id = std::move(id);
    return engine;
}

// A fresh state holding a source "src" and a sink "out".
void defineSourceAndSink(ArtifactIoShared& shared) {
    shared.definitions["src"] = IoDefinition{IoMode::Source, engineNamed("src"), {"wire"}};
    shared.definitions["out"] = IoDefinition{IoMode::Sink, engineNamed("out"), {}};
}

// Time and values are pasted in as raw JSON text, so a test can pass tokens that no C++ number
// could carry, such as 1e400.
std::string record(const std::string& engine, const std::string& time, const std::string& values) {
    return R"({"schema":"quelna-input-v1","engine":")" + engine + R"(","time":)" + time + R"(,"values":)" +
           values + "}";
}

TEST(InputStream, NumbersNonEmptyLinesInFileOrderAndKeepsPayloads) {
    ArtifactIoShared shared;
    defineSourceAndSink(shared);
    // Covers a blank line between records, a fractional time, a boolean value and a last line that
    // just ends.
    const std::string text = record("src", "7", "[1,2.5,true]") + "\n\n" + record("src", "1.9", "[false]") +
                             "\n" + record("src", "-0.5", "[3]");  // no final line feed
    readInputRecords(text, shared);

    // The blank line takes no sequence number, so the numbers run 0, 1, 2. Times are cut toward
    // zero: 1.9 becomes 1, and -0.5 becomes 0 and is accepted, although -1 is refused as negative.
    const std::vector<InputRecord> expected{{"src", 7, 0}, {"src", 1, 1}, {"src", 0, 2}};
    EXPECT_EQ(shared.inputRecords, expected);
    EXPECT_EQ(shared.nextSequence, 3u);
    ASSERT_EQ(shared.inputPayloads.size(), 3u);
    // Booleans count as numbers: true is stored as 1 and false as 0.
    EXPECT_EQ(shared.inputPayloads.at(0), (InputPayload{"src", 7, 0, {1.0f, 2.5f, 1.0f}}));
    EXPECT_EQ(shared.inputPayloads.at(1).values, std::vector<float>{0.0f});
}

TEST(InputStream, NarrowsValuesToFloat32) {
    ArtifactIoShared shared;
    defineSourceAndSink(shared);
    // 3.4028235e38 and 3.40282356e38 lie above the largest float but round to it, not to infinity.
    readInputRecords(
        record("src", "0", "[0.1, 3.4028234663852886e38, 16777217, 3.4028235e38, -3.40282356e38]"), shared);
    constexpr float kLargest = std::numeric_limits<float>::max();
    // 0.1 must give the same float as the literal 0.1f. 16777217 is 2^24 + 1, which float32 cannot
    // hold; it lies halfway between two floats and rounds to the even one, 16777216.
    const std::vector<float> expected{0.1f, 3.4028234663852886e38f, 16777216.0f, kLargest, -kLargest};
    EXPECT_EQ(shared.inputPayloads.at(0).values, expected);
}

// One refused stream with its full expected message. The name becomes part of the test's name, so
// it may hold only letters, digits and underscores.
struct RefusedRecord {
    const char* name;
    std::string text;
    std::string message;
};

// GoogleTest finds this overload by argument lookup and prints the stream's text for a parameter
// instead of a dump of the struct's bytes.
void PrintTo(const RefusedRecord& record, std::ostream* out) {
    *out << record.text;
}

class InputStreamRefusal : public testing::TestWithParam<RefusedRecord> {};

TEST_P(InputStreamRefusal, NamesTheFault) {
    ArtifactIoShared shared;
    defineSourceAndSink(shared);
    try {
        readInputRecords(GetParam().text, shared);
        // Reached only if nothing was thrown. An exception of another type leaves the test body,
        // which GoogleTest also reports as a failure.
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

// An acceptable record put before a bad one, to show that the error names the bad record's line
// and not the first.
const std::string kValid = record("src", "0", "[1]");

INSTANTIATE_TEST_SUITE_P(
    Records, InputStreamRefusal,
    testing::Values(
        RefusedRecord{"WrongSchema", R"({"schema":"quelna-input-v2","engine":"src","time":0,"values":[1]})",
                      "unsupported input artifact record schema"},
        RefusedRecord{"MissingSchema", R"({"engine":"src","time":0,"values":[1]})",
                      "unsupported input artifact record schema"},
        RefusedRecord{"SinkEngine", record("out", "0", "[1]"), "input artifact targets a non-source engine"},
        RefusedRecord{"UndeclaredEngine", record("ghost", "0", "[1]"),
                      "input artifact targets a non-source engine"},
        RefusedRecord{"NegativeTime", record("src", "-1", "[1]"), "input artifact time/values are invalid"},
        RefusedRecord{"EmptyValues", record("src", "0", "[]"), "input artifact time/values are invalid"},
        RefusedRecord{"TimeAboveInt64", kValid + "\n\n" + record("src", "9223372036854775808", "[1]"),
                      "input artifact line 3: time does not fit a signed 64-bit nanosecond count"},
        RefusedRecord{"FractionalTimeAboveInt64", record("src", "9.3e18", "[1]"),
                      "input artifact line 1: time does not fit a signed 64-bit nanosecond count"},
        RefusedRecord{"FractionalTimeBelowInt64", record("src", "-9.3e18", "[1]"),
                      "input artifact line 1: time does not fit a signed 64-bit nanosecond count"},
        RefusedRecord{"ValueAboveFloat32", kValid + "\n" + record("src", "0", "[1, -3.5e38]"),
                      "input artifact line 2: value 1 does not fit float32"},
        // Exactly halfway between the largest float and 2^128: the tie rounds to infinity.
        RefusedRecord{"ValueRoundingToInfinity", record("src", "0", "[3.4028235677973366e38]"),
                      "input artifact line 1: value 0 does not fit float32"}),
    [](const testing::TestParamInfo<RefusedRecord>& info) { return std::string(info.param.name); });

// The library's parse message, naming the stream's line rather than the library's line 1 of the one line
// it was given, and echoing the line's text only bounded and escaped.
TEST(InputStream, LineThatIsNotJsonIsRefusedWithItsStreamLineInOneBoundedLine) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    const std::string prefix =
        "input artifact line 3: [json.exception.parse_error.101] parse error at column ";
    // "not json" fails at column 2, where "no" stops matching "null". A lone carriage return is
    // whitespace to the parser but does not make the line empty, so it is parsed and ends without
    // a value. The byte ff cannot start a UTF-8 character and is echoed as \xff. 1e400 exceeds a
    // double, which is a different library error without a column.
    const Case cases[] = {
        {"word", kValid + "\n\nnot json",
         prefix + "2: syntax error while parsing value - invalid literal; last read: 'no'"},
        {"carriage return alone", kValid + "\n\n\r",
         prefix + "2: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
                  "literal"},
        {"raw bytes", kValid + "\n\n\"\xff\xfe\"",
         prefix + "2: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
                  "'\"\\xff'"},
        {"overflowing number", kValid + "\n\n" + record("src", "1e400", "[1]"),
         "input artifact line 3: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
    };
    for (const Case& c : cases) {
        // Fresh state per case, so records accepted before the bad line do not carry over.
        ArtifactIoShared shared;
        defineSourceAndSink(shared);
        try {
            readInputRecords(c.text, shared);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.message) << c.name;
        }
    }

    // A megabyte-long unterminated string on line 2, with a line feed escaped by the library and
    // control and non-UTF-8 bytes that it passes.
    const std::string broken = R"({"schema":"quelna-input-v1","engine":")" + std::string(1'000'000, 'x');
    ArtifactIoShared shared;
    defineSourceAndSink(shared);
    try {
        readInputRecords(kValid + "\n" + broken, shared);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
        const std::string message = error.what();
        // The parser's message would repeat the million-character string it was reading. The
        // reader has to cut it, keep its own line prefix at the front, stay on one line and end in
        // "..." to show the cut.
        EXPECT_LT(message.size(), 1024u);
        EXPECT_EQ(message.rfind("input artifact line 2: ", 0), 0u) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos);
        EXPECT_EQ(message.substr(message.size() - 3), "...");
    }
}

TEST(InputStream, PassesTheJsonLibraryErrorsOnForJsonOfTheWrongShape) {
    // In order: the engine is missing, the time is a string, a value is a string, and the values
    // are an object. These lines parse as JSON, so the fault appears when a field is read.
    const std::vector<std::string> malformed{
        R"({"schema":"quelna-input-v1","time":0,"values":[1]})",
        R"({"schema":"quelna-input-v1","engine":"src","time":"0","values":[1]})",
        R"({"schema":"quelna-input-v1","engine":"src","time":0,"values":["1"]})",
        R"({"schema":"quelna-input-v1","engine":"src","time":0,"values":{"a":1}})",
    };
    for (const std::string& text : malformed) {
        ArtifactIoShared shared;
        defineSourceAndSink(shared);
        // The library's exception type is not derived from std::invalid_argument, so a caller that
        // handles just the latter will miss these.
        EXPECT_THROW(readInputRecords(text, shared), nlohmann::json::exception) << text;
    }
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
