#include "app/io_engine/artifact_output.hpp"

#include <nlohmann/json.hpp>

#include "app/io_engine/output_record_format.hpp"

namespace Trelvik::Core::Orchestration {

std::string renderOutputLog(const OutputRecordLog& records) {
    namespace Format = OutputRecordFormat;
    // One object reused for every line: assigning into its members keeps their nodes, so a line costs
    // no map allocations.
    nlohmann::json line = {
        {Format::kConnectionKey, ""},
        {Format::kContentHashKey, 0u},
        {Format::kEngineKey, ""},
        {Format::kMessageKey, {{Format::kMessageCounterKey, 0u}, {Format::kMessageEpochKey, 0u}}},
        {Format::kPortKey, ""},
        {Format::kProvenanceKey, ""},
        {Format::kRunKey, ""},
        {Format::kSchemaKey, Format::kSchema},
        {Format::kTimeKey, 0},
        {Format::kValuesKey, nlohmann::json::array()},
    };
    nlohmann::json& message = line[Format::kMessageKey];
    nlohmann::json::array_t& values = line[Format::kValuesKey].get_ref<nlohmann::json::array_t&>();

    const auto lineOf = [&](const OutputRecord& record) {
        line[Format::kConnectionKey] = record.connection;
        line[Format::kContentHashKey] = record.contentHash;
        line[Format::kEngineKey] = record.engine;
        message[Format::kMessageCounterKey] = record.messageId.counter;
        message[Format::kMessageEpochKey] = record.messageId.producerEpoch;
        line[Format::kPortKey] = record.port;
        line[Format::kProvenanceKey] = record.provenance;
        line[Format::kRunKey] = record.run;
        line[Format::kTimeKey] = record.modelTime;
        values.assign(record.values.begin(), record.values.end());  // each float widened exactly to double
        return line.dump();
    };
    // Measured before it is written, so that the text is allocated once: a long run's output is
    // megabytes, and a string that grows holds its old and new copies at once.
    std::size_t size = 0;
    records.forEach([&](const OutputRecord& record) { size += lineOf(record).size() + 1; });
    std::string text;
    text.reserve(size);
    records.forEach([&](const OutputRecord& record) {
        text += lineOf(record);
        text += '\n';
    });
    return text;
}

}  // namespace Trelvik::Core::Orchestration
