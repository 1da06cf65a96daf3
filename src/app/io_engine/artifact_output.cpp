#include "app/io_engine/artifact_output.hpp"

#include <nlohmann/json.hpp>

#include "app/io_engine/output_record_format.hpp"

namespace Trelvik::Core::Orchestration {

std::string renderOutputRecords(std::span<const OutputRecord> records) {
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

    std::string text;
    for (std::size_t index = 0; index < records.size(); ++index) {
        const OutputRecord& record = records[index];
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
        text += line.dump();
        text += '\n';
        if (index == 0) {
            // Lines are much alike: size the text once from the first rather than growing it by copies.
            text.reserve(text.size() * records.size() / 4 * 5);
        }
    }
    return text;
}

}  // namespace Trelvik::Core::Orchestration
