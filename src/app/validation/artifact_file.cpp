/*
 * Turns the status of a platform read into either the file's bytes or an exception that echoes the
 * path in printable, bounded form.
 */
#include "app/validation/artifact_file.hpp"

#include <stdexcept>

#include "app/text/printable_text.hpp"
#include "platform/file_io.hpp"

namespace Trelvik::Core::Orchestration {

std::string readArtifactFile(const std::filesystem::path& file) {
    std::string bytes;
    switch (Platform::readRegularFile(file, bytes)) {
        case Platform::FileReadStatus::Read:
            break;
        case Platform::FileReadStatus::CannotOpen:
            throw std::runtime_error("cannot open artifact: " + printableText(file.string()));
        case Platform::FileReadStatus::CannotRead:
            throw std::runtime_error("cannot read artifact: " + printableText(file.string()));
    }
    // Both failures throw above, so bytes left by a broken-off read are not returned.
    return bytes;
}

}  // namespace Trelvik::Core::Orchestration
