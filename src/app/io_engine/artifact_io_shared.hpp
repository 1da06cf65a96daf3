#pragma once
// The state the artifact I/O resolver, its factory and every I/O engine share through shared pointers.
// It is filled once, without the lock, while the resolver registers its factory; from then on only
// engine commits change it (input payloads erased, output records appended), under `mutex`. The mutex is
// never held while the tensor store is called, and no locked sections nest.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/io_engine/artifact_io_records.hpp"
#include "app/io_engine/output_record_log.hpp"

namespace Trelvik::Core::Orchestration {

struct ArtifactIoShared {
    std::optional<std::filesystem::path> inputPath;
    std::optional<std::string> inputSha256;  // present once the input stream has been read
    std::map<std::string, IoDefinition> definitions;
    std::map<std::uint64_t, InputPayload> inputPayloads;  // by sequence; consumed ones are erased
    std::vector<InputRecord> inputRecords;                // in file order; never shrinks
    std::uint64_t nextSequence = 0;
    std::mutex mutex;
    OutputRecordLog outputRecords;
};

}  // namespace Trelvik::Core::Orchestration
