// The project's own layer order (src/layers.txt) against the tree: every include under src/ runs down
// the order, and the top CMakeLists.txt builds the folders in that order.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layers/layer_rules.hpp"

namespace Trelvik::Core::Quelna::Layers {
namespace {

namespace fs = std::filesystem;

// Listed folder names, include targets and folder CMake files are all resolved against this one
// path, so they have to be spelled relative to src/.
const fs::path kSourceRoot = fs::path(QUELNA_SOURCE_DIR) / "src";

// Throws when the file can't be opened, so a missing input ends the test with an error instead of
// being read as empty text.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    std::ostringstream text;
    // Copies the whole stream buffer at once. An empty file inserts nothing and sets the fail bit
    // on text, but str() still returns an empty string.
    text << in.rdbuf();
    return text.str();
}

// Parses the layer file afresh for each caller. A malformed file throws here, which fails the
// calling test before any include or folder is judged.
LayerRules projectRules() { return parseLayerRules(readText(kSourceRoot / "layers.txt")); }

// The target of a `#include "..."` line; none for any other line, angle-bracket includes included.
std::optional<std::string> quotedInclude(std::string_view line) {
    // Captures the view by reference, so each call advances the same text the checks below go on
    // consuming. For `  #  include "a/b.hpp"` the steps strip blanks, `#`, blanks, `include`, a
    // blank and the opening quote, leaving `a/b.hpp"`.
    auto skipBlanks = [&line] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
    };
    skipBlanks();
    if (!line.starts_with('#')) {
        return std::nullopt;
    }
    line.remove_prefix(1);
    skipBlanks();
    if (!line.starts_with("include")) {
        return std::nullopt;
    }
    // 7 is the length of "include". A longer directive such as include_next passes the test above,
    // but leaves "_next" here and fails the quote test below.
    line.remove_prefix(7);
    skipBlanks();
    if (!line.starts_with('"')) {
        return std::nullopt;
    }
    line.remove_prefix(1);
    // Only the text up to the closing quote counts, so a trailing comment, or a carriage return
    // kept by the binary read, does no harm.
    const std::size_t end = line.find('"');
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    // Copies the target out, because line is only a view into the caller's buffer.
    return std::string(line.substr(0, end));
}

// The match is case-sensitive and includes the dot. A source kind absent from this set is never
// scanned, so its includes would go unjudged.
bool isSource(const fs::path& path) {
    static const std::set<std::string> kExtensions = {".hpp", ".cpp", ".h", ".cu", ".cuh"};
    return kExtensions.contains(path.extension().string());
}

std::vector<fs::path> sourcesUnderSrc() {
    std::vector<fs::path> sources;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kSourceRoot)) {
        if (entry.is_regular_file() && isSource(entry.path())) {
            sources.push_back(entry.path());
        }
    }
    // Directory iteration has no specified order; sorting keeps the report the same from run to
    // run.
    std::sort(sources.begin(), sources.end());
    return sources;
}

// Takes the words between the first "set(QUELNA_FOLDERS" and the next ')', split at whitespace and
// kept in file order. "set(QUELNA_FOLDERS a b/c)" gives "a" and "b/c".
std::vector<std::string> cmakeFolderList() {
    const std::string text = readText(fs::path(QUELNA_SOURCE_DIR) / "CMakeLists.txt");
    const std::string opening = "set(QUELNA_FOLDERS";
    const std::size_t begin = text.find(opening);
    if (begin == std::string::npos) {
        throw std::runtime_error("the top CMakeLists.txt sets no QUELNA_FOLDERS");
    }
    const std::size_t end = text.find(')', begin);
    std::istringstream in(text.substr(begin + opening.size(), end - begin - opening.size()));
    std::vector<std::string> folders;
    for (std::string folder; in >> folder;) {
        folders.push_back(folder);
    }
    return folders;
}

TEST(LayerOrder, EveryIncludeUnderSrcRunsDownTheOrder) {
    const LayerRules rules = projectRules();
    // Violations are collected rather than asserted one by one, so a single run lists them all.
    std::vector<std::string> violations;
    std::size_t includesSeen = 0;
    for (const fs::path& source : sourcesUnderSrc()) {
        // generic_string gives '/' separators on every platform, which is how the layer file
        // spells its folders.
        const std::string file = source.lexically_relative(kSourceRoot).generic_string();
        const std::string from = source.parent_path().lexically_relative(kSourceRoot).generic_string();
        std::istringstream lines(readText(source));
        for (std::string line; std::getline(lines, line);) {
            const std::optional<std::string> include = quotedInclude(line);
            if (!include) {
                continue;
            }
            ++includesSeen;
            // Targets are looked up from src/ alone. An include written relative to its own file
            // is reported here even if a compiler would find it.
            if (!fs::is_regular_file(kSourceRoot / *include)) {
                violations.push_back(file + ": \"" + *include + "\" is not a path from src/");
                continue;
            }
            const std::string to = fs::path(*include).parent_path().generic_string();
            if (const std::optional<std::string> why = includeViolation(rules, from, to)) {
                violations.push_back(file + ": \"" + *include + "\": " + *why);
            }
        }
    }
    // Guards against an empty pass: if the scan found no files or quotedInclude stopped matching,
    // there would be no violations either.
    EXPECT_GT(includesSeen, 1000U);
    std::string report;
    for (const std::string& violation : violations) {
        report += violation + "\n";
    }
    EXPECT_TRUE(violations.empty()) << report;
}

// A folder's place in the build order: its own line, or for a folder of rooms the line of its lowest
// room; none when neither is listed.
std::optional<int> buildRank(const LayerRules& rules, const std::string& folder) {
    if (const auto listed = rules.rankOf.find(folder); listed != rules.rankOf.end()) {
        return listed->second;
    }
    std::optional<int> lowest;
    for (const auto& [listed, rank] : rules.rankOf) {
        // The added "/" keeps a folder "a" from matching "ab". With "d/e" at rank 3 and "d/f" at
        // rank 4, an unlisted "d" gets 3.
        if (listed.starts_with(folder + "/") && (!lowest || rank < *lowest)) {
            lowest = rank;
        }
    }
    return lowest;
}

TEST(LayerOrder, TopCMakeListsBuildsEveryLibraryFolderInTheOrder) {
    const LayerRules rules = projectRules();
    const std::vector<std::string> folders = cmakeFolderList();
    // Ranks start at 0, so -1 lets the first folder pass whatever its rank.
    int previousRank = -1;
    for (const std::string& folder : folders) {
        EXPECT_TRUE(fs::is_regular_file(kSourceRoot / folder / "CMakeLists.txt")) << folder;
        // Folders that stand apart have no rank; without this skip they would be reported as not
        // listed.
        if (rules.apart.contains(folder)) {
            continue;
        }
        const std::optional<int> rank = buildRank(rules, folder);
        if (!rank) {
            ADD_FAILURE() << folder << " is built but not in src/layers.txt";
            continue;
        }
        // Equal ranks pass, since folders sharing a line are independent and may be built in
        // either order.
        EXPECT_GE(*rank, previousRank) << folder << " is built before a folder below it";
        // Keeps the highest rank so far, so one late folder doesn't lower the bar: for ranks 0, 3,
        // 1, 2 both 1 and 2 are reported.
        previousRank = std::max(previousRank, *rank);
    }
    // The reverse check: a folder with its own CMakeLists.txt that is left out of the list would
    // otherwise go unnoticed. The iterator starts with the children of src/, so src/ itself is not
    // asked for.
    const std::set<std::string> built(folders.begin(), folders.end());
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kSourceRoot)) {
        if (entry.is_directory() && fs::is_regular_file(entry.path() / "CMakeLists.txt")) {
            const std::string folder = entry.path().lexically_relative(kSourceRoot).generic_string();
            EXPECT_TRUE(built.contains(folder)) << folder << " has a CMakeLists.txt but is not built";
        }
    }
}

TEST(LayerRules, JudgesEachIncludeByTheLinesOfItsFolders) {
    // The comment and the apart line take no rank, so a is 0, b and c are 1, d is 2 and d/e is 3.
    // In the cases below "d/e/f" counts as d/e and "d/x" as d, which makes that include run down
    // from 3 to 2.
    const LayerRules rules = parseLayerRules("# bottom first\n"
                                             "a\n"
                                             "b c\n"
                                             "d\n"
                                             "d/e\n"
                                             "apart z: a\n");
    struct Case {
        std::string from;
        std::string to;
        std::optional<std::string> violation;
    };
    const std::vector<Case> cases = {
        {"b", "a", std::nullopt},
        {"a", "b", "a includes b, which lies above it"},
        {"b", "c", "b and c share a line and are independent"},
        {"b/x", "c/y", "b and c share a line and are independent"},
        {"d/x", "b", std::nullopt},
        {"d/x/y", "d", std::nullopt},
        {"d/e", "d", std::nullopt},
        {"d", "d/e", "d includes d/e, which lies above it"},
        {"d/e/f", "d/x", std::nullopt},
        {"q", "a", "q is not in the layer file"},
        {"a", "q/r", "q/r is not in the layer file"},
        {"z", "a", std::nullopt},
        {"z/x", "z", std::nullopt},
        {"z", "b", "z stands apart and may not include b"},
        {"d", "z", "z stands apart; d may not include it"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(includeViolation(rules, c.from, c.to), c.violation) << c.from << " -> " << c.to;
    }
}

TEST(LayerRules, RefusesAFolderListedTwiceAndAMalformedApartLine) {
    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {"a\nb a\n", "layer file line 2: folder listed twice: a"},
             {"a\napart z a\n", "layer file line 2: an apart line reads \"apart <folder>: <folders>\""},
         }) {
        try {
            parseLayerRules(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

}  // namespace
}  // namespace Trelvik::Core::Quelna::Layers
