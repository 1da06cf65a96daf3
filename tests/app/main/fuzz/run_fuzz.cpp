// quelna_run_fuzz <program> <examples-dir> <seed> <mutations-per-file>
//
// Mutates the files a user hands a run (circuit sources, JORV configurations, model and tokenizer
// files) of the shipped examples, rebinds each mutated file's digest in a copy of the example's
// manifest, and runs the real program on every case in a child process. The model and tokenizer files
// are mutated twice over: as raw bytes, which meet their checksums, and resealed through the product's
// own writers (sealed_mutations.hpp), which meet everything behind them. Every case must end with exit
// 0 or 1 and no signal, print no standard-error line beyond 1,024 bytes or without the tool's prefix,
// end a failure with its one line, and publish only finite output values. The mutations come from a
// fixed seed, so a failing case is found again by the same arguments; the case's files are kept and
// named. Exit 0 when every case holds, 1 otherwise, 2 for bad arguments.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/main/fuzz/fuzz_random.hpp"
#include "app/main/fuzz/sealed_mutations.hpp"
#include "orchestration/encoding/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kLineLimit = 1024;
constexpr std::string_view kPrefix = "quelna_system_run: ";

using QuelnaFuzz::CaseFile;
using QuelnaFuzz::FuzzRandom;
using QuelnaFuzz::SealedFiles;

enum class Mutation { Text, Bytes, SealedModel, SealedTokenizer };

struct Target {
    std::string example;
    std::string file;
    std::string until;
    Mutation mutation;
};

const std::array<Target, 7> kTargets = {{
    {"jorv-readout", "cortex.quelna", "6000000", Mutation::Text},
    {"jorv-readout", "cortex.json", "6000000", Mutation::Text},
    {"report-loop", "cortex.quelna", "10000000", Mutation::Text},
    {"transformer-logits", "narrator.qctm", "10", Mutation::Bytes},
    {"transformer-logits", "byte.qbtk", "10", Mutation::Bytes},
    {"transformer-logits", "narrator.qctm", "10", Mutation::SealedModel},
    {"transformer-logits", "byte.qbtk", "10", Mutation::SealedTokenizer},
}};

// Values a hostile or careless user types: sizes past every bound, overflowing gains, odd syntax.
const std::array<std::string_view, 20> kTokens = {
    "2000000000", "46340", "1e39", "-1e39", "-1", "0", "nan", "1e308", "999999999999999999999", "\"",
    "{", "}", ";", "[", "]", "\n", "pattern: bogus;", "weight: abc;", "1 ns", "\\u0000"};

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string digest(const std::string& bytes) {
    return Trelvik::Core::Orchestration::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// One to three edits: a byte changed, a range dropped or doubled, a token put in, a number replaced.
std::string mutate(std::string bytes, bool binary, FuzzRandom& random) {
    const std::size_t edits = 1 + random.below(3);
    for (std::size_t e = 0; e < edits && !bytes.empty(); ++e) {
        const std::size_t at = random.below(bytes.size());
        switch (random.below(binary ? 4 : 5)) {
            case 0:
                bytes[at] = static_cast<char>(random.next() & 0xff);
                break;
            case 1:
                bytes.erase(at, 1 + random.below(8));
                break;
            case 2:
                bytes.insert(at, bytes.substr(at, 1 + random.below(32)));
                break;
            case 3:
                if (binary) {
                    // A large or special float32 in place of four bytes: 1e38, infinity, NaN, -0.
                    const std::array<std::string_view, 4> floats = {
                        std::string_view("\x99\x76\x96\x7e", 4), std::string_view("\x00\x00\x80\x7f", 4),
                        std::string_view("\x00\x00\xc0\x7f", 4), std::string_view("\x00\x00\x00\x80", 4)};
                    const std::string_view value = floats[random.below(floats.size())];
                    bytes.replace(at, std::min<std::size_t>(4, bytes.size() - at), value);
                } else {
                    bytes.insert(at, kTokens[random.below(kTokens.size())]);
                }
                break;
            default: {
                const std::size_t digit = bytes.find_first_of("0123456789", at);
                if (digit == std::string::npos) {
                    break;
                }
                const std::size_t end = bytes.find_first_not_of("0123456789.", digit);
                bytes.replace(digit, (end == std::string::npos ? bytes.size() : end) - digit,
                              kTokens[random.below(10)]);
                break;
            }
        }
    }
    return bytes;
}

// The example copied into `dir` with `files` replaced and their digests rebound.
void writeCase(const fs::path& example, const fs::path& dir, const std::vector<CaseFile>& files) {
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(example)) {
        fs::copy_file(entry.path(), dir / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
    json manifest = json::parse(readFile(dir / "manifest.json"));
    for (const CaseFile& file : files) {
        writeFile(dir / file.name, file.bytes);
        for (json& engine : manifest.at("engines")) {
            for (json& component : engine.at("components")) {
                if (component.at("path").get<std::string>() == file.name) {
                    component["sha256"] = digest(file.bytes);
                }
            }
        }
    }
    writeFile(dir / "manifest.json", manifest.dump(2) + "\n");
}

struct Outcome {
    int status = 0;
    std::string err;
};

// The program on the case in `dir`, its standard error read back; memory and CPU bounded so that a
// size no check refused ends in the program's own failure rather than the machine's.
Outcome runCase(const std::string& program, const fs::path& dir, const std::string& until) {
    int channel[2];
    if (::pipe(channel) != 0) {
        return {-1, "cannot open a pipe"};
    }
    // A child inherits unwritten buffers; its freopen would write them again into the parent's file.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(channel[1], STDERR_FILENO);
        ::close(channel[0]);
        ::close(channel[1]);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) {
            ::_exit(120);
        }
#if !defined(__SANITIZE_ADDRESS__)
        const rlimit memory{std::uint64_t{4} << 30, std::uint64_t{4} << 30};
        ::setrlimit(RLIMIT_AS, &memory);
#endif
        const rlimit cpu{60, 60};
        ::setrlimit(RLIMIT_CPU, &cpu);
        const std::string system = (dir / "system.quelna").string();
        const std::string manifest = (dir / "manifest.json").string();
        const std::string input = (dir / "input.jsonl").string();
        const std::string output = (dir / "out").string();
        ::execl(program.c_str(), "quelna_system_run", "--system", system.c_str(), "--artifact-manifest",
                manifest.c_str(), "--input-stream", input.c_str(), "--until", until.c_str(), "--output-dir",
                output.c_str(), static_cast<char*>(nullptr));
        ::_exit(121);
    }
    ::close(channel[1]);
    Outcome outcome;
    char piece[4096];
    for (ssize_t got; (got = ::read(channel[0], piece, sizeof piece)) > 0;) {
        outcome.err.append(piece, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    ::waitpid(child, &outcome.status, 0);
    return outcome;
}

bool allFinite(const json& value) {
    if (value.is_null()) {
        return false;
    }
    if (value.is_number_float()) {
        return std::isfinite(value.get<double>());
    }
    if (value.is_structured()) {
        for (const json& item : value) {
            if (!allFinite(item)) {
                return false;
            }
        }
    }
    return true;
}

// Empty when the case holds; otherwise what broke.
std::string judge(const Outcome& outcome, const fs::path& dir) {
    if (!WIFEXITED(outcome.status)) {
        return "ended by signal " + std::to_string(WTERMSIG(outcome.status));
    }
    const int code = WEXITSTATUS(outcome.status);
    if (code != 0 && code != 1) {
        return "exit code " + std::to_string(code);
    }
    std::istringstream lines(outcome.err);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        if (line.size() > kLineLimit || line.rfind(kPrefix, 0) != 0) {
            return "bad standard-error line of " + std::to_string(line.size()) + " bytes";
        }
    }
    if (!outcome.err.empty() && outcome.err.back() != '\n') {
        return "standard error does not end in a line feed";
    }
    if (code == 1) {
        return count == 0 ? "failure without a message" : "";
    }
    std::istringstream output(readFile(dir / "out" / "output.jsonl"));
    for (std::string line; std::getline(output, line);) {
        const json record = json::parse(line, nullptr, false);
        if (record.is_discarded() || !allFinite(record.value("values", json::array()))) {
            return "non-finite or unreadable output: " + line.substr(0, 200);
        }
    }
    return "";
}

const char* mutationName(Mutation mutation) {
    switch (mutation) {
        case Mutation::Text:
            return "text";
        case Mutation::Bytes:
            return "bytes";
        case Mutation::SealedModel:
        case Mutation::SealedTokenizer:
            return "sealed";
    }
    return "";
}

std::vector<CaseFile> mutateTarget(const Target& target, const std::string& original,
                                   const SealedFiles& sealed, FuzzRandom& random) {
    switch (target.mutation) {
        case Mutation::SealedModel:
            return sealed.mutateModel(random);
        case Mutation::SealedTokenizer:
            return sealed.mutateTokenizer(random);
        case Mutation::Text:
        case Mutation::Bytes:
            break;
    }
    return {{target.file, mutate(original, target.mutation == Mutation::Bytes, random)}};
}

// The last standard-error line: a failed run's message.
std::string lastLine(std::string err) {
    if (!err.empty() && err.back() == '\n') {
        err.pop_back();
    }
    const std::size_t begin = err.rfind('\n');
    return begin == std::string::npos ? err : err.substr(begin + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: quelna_run_fuzz <program> <examples-dir> <seed> <mutations-per-file>\n";
        return 2;
    }
    const std::string program = argv[1];
    const fs::path examples = argv[2];
    FuzzRandom random(std::strtoull(argv[3], nullptr, 10));
    const std::size_t mutations = std::strtoull(argv[4], nullptr, 10);
    const SealedFiles sealed(examples / "transformer-logits");

    char pattern[] = "/tmp/quelna-run-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::cerr << "cannot make a scratch directory\n";
        return 2;
    }
    const fs::path scratch = pattern;
    std::size_t failures = 0;
    std::size_t cases = 0;
    std::size_t exitZero = 0;
    for (const Target& target : kTargets) {
        const std::string original = readFile(examples / target.example / target.file);
        const std::string name = target.example + "-" + target.file + "-" + mutationName(target.mutation);
        std::size_t targetZero = 0;
        // How far the mutations get: a checksum stops every raw byte of a sealed file at one message.
        std::set<std::string> messages;
        for (std::size_t i = 0; i < mutations; ++i, ++cases) {
            const fs::path dir = scratch / (name + "-" + std::to_string(i));
            writeCase(examples / target.example, dir, mutateTarget(target, original, sealed, random));
            const Outcome outcome = runCase(program, dir, target.until);
            const std::string broken = judge(outcome, dir);
            if (!broken.empty()) {
                ++failures;
                std::cout << "FAIL " << dir.string() << ": " << broken << "\n";
                continue;
            }
            const bool ranToEnd = WEXITSTATUS(outcome.status) == 0;
            targetZero += ranToEnd ? 1 : 0;
            if (!ranToEnd) {
                messages.insert(lastLine(outcome.err));
            }
            fs::remove_all(dir);
        }
        exitZero += targetZero;
        std::cout << name << ": " << targetZero << " ran to the end, " << messages.size()
                  << " distinct failure messages\n";
    }
    std::cout << cases << " cases, " << exitZero << " ran to the end, " << failures << " failed\n";
    if (failures == 0) {
        fs::remove_all(scratch);
    }
    return failures == 0 ? 0 : 1;
}
