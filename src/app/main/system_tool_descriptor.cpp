/*
 * Builds the command-line records of the tools as plain data, with no parsing. Small builders fill
 * in what arguments and commands share, the run tool adds its options and usage forms by hand, and
 * the tools that read one file share a builder that takes only their texts. Argument names in the
 * records are also the keys under which the caller reads parsed values, so renaming one means
 * changing both sides.
 */
#include "app/main/system_tool_descriptor.hpp"

#include <stdexcept>
#include <string>

#include "app/text/printable_text.hpp"
#include "cli/cli_contract_json.hpp"

namespace Trelvik::Core::Runtime::Cli {
namespace {

constexpr std::string_view kScope = "orchestration";

// Every tool argument shares the scope, availability and stability, and has no alias, default,
// allowed values or bounds.
CliArgument toolArgument(std::string name, bool positional, CliValueType type, std::string valueName,
                         std::string description) {
    // Fields not set here keep CliArgument's own defaults, so callers add conflicts, required or
    // repeatable afterwards.
    CliArgument argument;
    argument.name = std::move(name);
    argument.positional = positional;
    argument.type = type;
    argument.valueName = std::move(valueName);
    argument.description = std::move(description);
    argument.appliesTo = {std::string(kScope)};
    argument.availability = "always";
    argument.stability = CliStability::Stable;
    return argument;
}

CliArgument named(std::string name, CliValueType type, std::string valueName, std::string description,
                  std::vector<std::string> conflicts = {}) {
    CliArgument argument =
        toolArgument(std::move(name), false, type, std::move(valueName), std::move(description));
    argument.conflicts = std::move(conflicts);
    return argument;
}

SystemToolDescriptor toolCommand(std::string_view name, std::string summary) {
    SystemToolDescriptor command;
    command.schema = std::string(kCliContractSchema);
    command.name = std::string(name);
    command.summary = std::move(summary);
    command.appliesTo = {std::string(kScope)};
    return command;
}

SystemToolDescriptor runDescriptor(std::string_view name) {
    SystemToolDescriptor command = toolCommand(
        name, "Validate runtime-4, preflight a user system, or run its verified production engines.");

    CliArgument binDir = toolArgument(
        "bin-dir", true, CliValueType::Path, "BIN-DIR",
        "Directory containing validation subject binaries; defaults to this executable's directory.");
    // --system names bin-dir as a conflict in turn, so the pair must be changed together.
    binDir.conflicts = {"--system"};
    CliArgument rootEngine = named("--root-engine", CliValueType::String, "ENGINE",
                                   "External root engine to schedule at model time zero; repeat for multiple "
                                   "roots. Graph sources are inferred when omitted.",
                                   {"--dry-run"});
    // The helper has no parameter for this, so the option is built as a local first and then moved
    // into the list.
    rootEngine.repeatable = true;

    command.arguments = {
        std::move(binDir),
        named("--system", CliValueType::Path, "SYSTEM.quelna",
              "User system declaration to preflight or start.", {"bin-dir"}),
        named("--dry-run", CliValueType::Boolean, "",
              "Parse, semantically validate and emit a preflight artifact without starting engines."),
        named("--output-dir", CliValueType::Path, "DIR",
              "Explicit directory for preflight or runtime artifacts."),
        named("--artifact-manifest", CliValueType::Path, "ARTIFACTS.json",
              "Manifest binding every engine config to a relative path and SHA-256 digest."),
        std::move(rootEngine),
        // Non-negative, with its value when absent, is the system command's rule, not the parser's.
        named("--until", CliValueType::Integer, "MODEL-TIME",
              "Run the deterministic scheduler through this non-negative model time.", {"--dry-run"}),
        named("--input-stream", CliValueType::Path, "INPUT.jsonl",
              "Immutable timed input records consumed by declared artifact source engines.", {"--dry-run"}),
    };
    // Code 2 covers two outcomes: the suite's own blocked result, which the caller passes through,
    // and a command line the parser refuses.
    command.exitCodes = {
        {0, "validation passed or system preflight/start succeeded"},
        {1, "validation, preflight, or execution failed"},
        {2, "validation is blocked or the command line is invalid"},
    };
    // Adjacent literals join into one string, so these are four examples; a trailing space inside
    // a literal keeps the words apart, and a comma added after it would split the command.
    command.examples = {
        "quelna_system_run",
        "quelna_system_run build/bin",
        "quelna_system_run --system app.system.quelna --artifact-manifest artifacts.json --dry-run "
        "--output-dir out",
        "quelna_system_run --system app.system.quelna --artifact-manifest artifacts.json --root-engine "
        "sensory "
        "--until 100 --output-dir out",
    };

    CliUsageForm validation;
    validation.name = "validation";
    validation.description = "Run the legacy complete validation suite.";
    validation.positionals = {"bin-dir"};
    // Lists all seven named options of this command, so an option added for system runs belongs
    // here too.
    validation.whenAbsent = {"--system",      "--dry-run", "--output-dir",  "--artifact-manifest",
                             "--root-engine", "--until",   "--input-stream"};

    CliUsageForm preflight;
    preflight.name = "preflight";
    preflight.description = "Preflight one user system declaration.";
    preflight.required = {"--system", "--dry-run", "--output-dir", "--artifact-manifest"};
    preflight.whenPresent = preflight.required;
    // These are the three options that declare a conflict with --dry-run above; the two places
    // must agree.
    preflight.whenAbsent = {"--root-engine", "--until", "--input-stream"};

    CliUsageForm start;
    start.name = "start";
    start.description = "Verify, prepare, run deterministically, snapshot, and stop one user system.";
    start.required = {"--system", "--output-dir", "--artifact-manifest"};
    start.whenPresent = start.required;
    // Only --dry-run separates this form from preflight: --system, --output-dir and
    // --artifact-manifest fit start, and adding --dry-run turns the same line into preflight.
    start.whenAbsent = {"--dry-run"};

    command.usageForms = {std::move(validation), std::move(preflight), std::move(start)};
    return command;
}

// Filled by position from brace lists, and the members all have one type, so two texts in the
// wrong order still compile. The views point at string literals and are copied into the descriptor
// as strings.
struct FileToolTexts {
    std::string_view summary;
    std::string_view argument;
    std::string_view valueName;
    std::string_view description;
    std::string_view example;
    std::string_view success;
    std::string_view usageOrFindings;  // the meaning of exit code 2
};

SystemToolDescriptor fileToolDescriptor(std::string_view name, const FileToolTexts& texts) {
    SystemToolDescriptor command = toolCommand(name, std::string(texts.summary));
    CliArgument file = toolArgument(std::string(texts.argument), true, CliValueType::Path,
                                    std::string(texts.valueName), std::string(texts.description));
    // The caller reads this value without first asking whether it was given, so the argument has
    // to be mandatory; bin-dir is optional because the run tool has a default for it.
    file.required = true;
    command.arguments = {std::move(file)};
    // Code 1 reads the same for the three file tools; the texts vary only the meanings of 0 and 2.
    command.exitCodes = {
        {0, std::string(texts.success)},
        {1, "artifact read or validation failed"},
        {2, std::string(texts.usageOrFindings)},
    };
    command.examples = {std::string(texts.example)};
    return command;
}

}  // namespace

SystemToolDescriptor systemToolDescriptor(std::string_view toolName) {
    // These names are compared again in the program's dispatch, so a renamed tool must change
    // there too.
    if (toolName == "quelna_system_run") {
        return runDescriptor(toolName);
    }
    if (toolName == "quelna_system_inspect") {
        return fileToolDescriptor(
            toolName, {"Validate and summarize a runtime-4 release manifest.", "manifest", "MANIFEST.json",
                       "Runtime-4 release manifest containing the release and known limits.",
                       "quelna_system_inspect orchestration-release.json", "manifest is valid",
                       "invalid command line"});
    }
    // Unlike for the other file tools, the text for code 2 also covers a valid log that records
    // failed or blocked checks.
    if (toolName == "quelna_system_replay") {
        return fileToolDescriptor(
            toolName,
            {"Replay and re-emit a runtime-4 validation JSONL evidence log.", "log", "VALIDATION.jsonl",
             "Validation log with header, provenance, checks, and summary.",
             "quelna_system_replay validation.jsonl", "log is valid and records no failed or blocked checks",
             "log is valid but records failed or blocked checks, or command line is invalid"});
    }
    if (toolName == "quelna_system_benchmark") {
        return fileToolDescriptor(
            toolName,
            {"Convert a runtime-4 validation JSONL log into isolated-process benchmark evidence.", "log",
             "VALIDATION.jsonl", "Validation log whose check rows are emitted with benchmark metadata.",
             "quelna_system_benchmark validation.jsonl", "benchmark evidence emitted",
             "invalid command line"});
    }
    // The name comes from the path that started the program, so it is made printable before it
    // enters the message.
    throw std::invalid_argument("unknown system tool descriptor: " + Orchestration::printableText(toolName));
}

}  // namespace Trelvik::Core::Runtime::Cli
