/*
 * Turns output records into JSON Lines text, one object per record in the order given, each line
 * ending in a newline; no records give an empty string. The keys and the schema value come from
 * the shared format constants.
 */
#include "app/artifact_output.hpp"

#include <nlohmann/json.hpp>

#include "app/output_record_format.hpp"

namespace Trelvik::Core::Orchestration {

std::string renderOutputRecords(std::span<const OutputRecord> records) {
    namespace Format = OutputRecordFormat;
    std::string text;
    for (const OutputRecord& record : records) {
        nlohmann::json values = nlohmann::json::array();
        for (const float value : record.values) {
            // Widening is exact, but the digits printed are those of the double: 0.1f appears as
            // 0.10000000149011612. NaN and infinities are dumped as null.
            values.push_back(static_cast<double>(value));
        }
        // nlohmann::json sorts object keys, so the order of these entries does not set the order
        // in the line.
        const nlohmann::json line = {
            {Format::kConnectionKey, record.connection},
            {Format::kContentHashKey, record.contentHash},
            {Format::kEngineKey, record.engine},
            {Format::kMessageKey,
             {{Format::kMessageCounterKey, record.messageId.counter},
              {Format::kMessageEpochKey, record.messageId.producerEpoch}}},
            {Format::kPortKey, record.port},
            {Format::kProvenanceKey, record.provenance},
            {Format::kRunKey, record.run},
            {Format::kSchemaKey, Format::kSchema},
            {Format::kTimeKey, record.modelTime},
            {Format::kValuesKey, std::move(values)},
        };
        text += line.dump();
        text += '\n';
    }
    return text;
}

}  // namespace Trelvik::Core::Orchestration
