/*
 * Runs one of several tools by the name of the program and maps the outcome to an exit code. The
 * name selects a descriptor, the descriptor drives the parse, and the parsed values go either to
 * the validation or system run or to a tool that reads one file. Standard exceptions that leave a
 * tool are caught in one place, which writes the report and returns 1; parse faults are handled
 * earlier and return 2.
 */
#include "app/main/system_entry.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/validation/artifact_file.hpp"
#include "app/validation/file_tools.hpp"
#include "app/text/message_line.hpp"
#include "app/text/printable_text.hpp"
#include "app/main/program_stem.hpp"
#include "app/main/system_tool_descriptor.hpp"
#include "app/run/user_system.hpp"
#include "app/validation/validation_suite.hpp"
#include "cli/cli_contract_json.hpp"
#include "cli/cli_help.hpp"
#include "cli/cli_parse.hpp"
#include "declaration/quelna_error.hpp"
#include "platform/executable_path.hpp"
#include "platform/thread_count.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace Cli = Runtime::Cli;

constexpr std::string_view kRunTool = "quelna_system_run";
constexpr std::string_view kInspectTool = "quelna_system_inspect";
constexpr std::string_view kReplayTool = "quelna_system_replay";

// "<tool>: <message>" as one bounded line, whatever user text the message carries.
std::string failureLine(std::string_view tool, std::string_view message) {
    return messageLine(printableText(tool) + ": " + std::string(message));
}

int runValidationOrUserSystem(const Cli::Parsed& parsed, std::ostream& out) {
    // This option alone decides between the two kinds of work; the system command reads the other
    // options itself.
    if (parsed.has("--system")) {
        return userSystem(parsed, out);
    }
    const std::filesystem::path binaryDirectory = parsed.has("bin-dir")
                                                      ? std::filesystem::path(parsed.value("bin-dir"))
                                                      : Platform::executableDirectory();
    const ValidationRun run = runValidationSuite(binaryDirectory);
    out << run.toJsonl();
    return run.exitCode();
}

int fileTool(std::string_view tool, const Cli::Parsed& parsed, std::ostream& out) {
    // These keys must equal the positional names in the tool's descriptor: "manifest" for inspect,
    // "log" for the other two.
    const std::string& file = parsed.value(tool == kInspectTool ? "manifest" : "log");
    const std::string content = readArtifactFile(std::filesystem::path(file));
    checkFileToolContent(content);
    if (tool == kInspectTool) {
        return inspectReleaseManifest(content, out);
    }
    if (tool == kReplayTool) {
        return replayValidationLog(content, out);
    }
    // Only the benchmark tool is left here, since a name without a descriptor fails before
    // dispatch.
    return benchmarkValidationLog(content, out);
}

int dispatch(std::string_view tool, const Cli::SystemToolDescriptor& descriptor, int argc,
             const char* const* argv, std::ostream& out, std::ostream& err) {
    Cli::Parsed parsed;
    // Only the parse is inside this try, so an invalid_argument thrown later by the tool's work
    // returns 1 without the help text.
    try {
        parsed = Cli::parseCommandLine(descriptor, argc, argv);
    } catch (const std::invalid_argument& error) {
        err << failureLine(tool, error.what()) << "\n" << Cli::renderCliHelp(descriptor);
        return 2;
    }
    if (parsed.has("--help")) {
        out << (parsed.has("--json") ? Cli::renderCliContractJson(descriptor)
                                     : Cli::renderCliHelp(descriptor));
        return 0;
    }
    if (tool == kRunTool) {
        return runValidationOrUserSystem(parsed, out);
    }
    return fileTool(tool, parsed, out);
}

}  // namespace

int runSystemProgram(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    // The order matters: the count and the array are tested before argv[0] is read.
    const bool named = argc > 0 && argv != nullptr && argv[0] != nullptr;
    const std::string tool = named ? programStem(argv[0]) : std::string();
    try {
        Platform::threadCount();  // a bad QUELNA_THREADS fails here, before any work
        // An unknown name throws here, outside dispatch's own handler, and so returns 1, not 2.
        const Cli::SystemToolDescriptor descriptor = Cli::systemToolDescriptor(tool);
        const int code = dispatch(tool, descriptor, named ? argc : 0, argv, out, err);
        // Output that never reached its reader is a failure, whatever the tool concluded.
        if (!out.flush()) {
            err << failureLine(tool, "cannot write standard output");
            return 1;
        }
        return code;
    } catch (const Quelna::QuelnaError& error) {
        err << failureLine(tool, std::to_string(error.line) + ":" + std::to_string(error.column) + ": " +
                                     error.what());
        return 1;
    } catch (const std::exception& error) {
        err << failureLine(tool, error.what());
        return 1;
    }
}

}  // namespace Trelvik::Core::Orchestration
