/*
 * Turns the text of a layer file into ranks and exceptions, then judges single includes against
 * them. Parsing gives every plain line one rank, counted from 0 at the top of the text, and keeps
 * apart lines in a separate map. Judging first reduces both folders to the listed ones they count
 * as, then applies the apart rules, and compares ranks last. Nothing is kept between calls; the
 * rules travel in the LayerRules value.
 */
#include "layers/layer_rules.hpp"

#include <sstream>
#include <stdexcept>
#include <vector>

namespace Trelvik::Core::Quelna::Layers {
namespace {

std::vector<std::string> words(std::string_view line) {
    std::istringstream in{std::string(line)};
    std::vector<std::string> out;
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

[[noreturn]] void refuse(int lineNumber, const std::string& why) {
    throw std::runtime_error("layer file line " + std::to_string(lineNumber) + ": " + why);
}

}  // namespace

LayerRules parseLayerRules(std::string_view text) {
    LayerRules rules;
    std::istringstream in{std::string(text)};
    int lineNumber = 0;
    int rank = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        std::vector<std::string> folders = words(line);
        // Blank and comment lines still count in lineNumber, so messages point at the real line,
        // but they use up no rank.
        if (folders.empty() || folders.front().starts_with('#')) {
            continue;
        }
        if (folders.front() == "apart") {
            if (folders.size() < 2 || !folders[1].ends_with(':')) {
                refuse(lineNumber, "an apart line reads \"apart <folder>: <folders>\"");
            }
            std::string folder = folders[1].substr(0, folders[1].size() - 1);
            // An apart line may name no folders after the colon; the set is then empty and the
            // folder may include only itself.
            rules.apart[folder] = std::set<std::string>(folders.begin() + 2, folders.end());
            continue;
        }
        for (const std::string& folder : folders) {
            // emplace leaves an existing entry alone and reports false, which catches a repeat on
            // the same line as well as on a later one.
            if (!rules.rankOf.emplace(folder, rank).second) {
                refuse(lineNumber, "folder listed twice: " + folder);
            }
        }
        // Raised once per line, not per folder, so folders on one line share a rank.
        ++rank;
    }
    return rules;
}

std::optional<std::string> listedFolder(const LayerRules& rules, std::string_view folder) {
    std::string candidate(folder);
    while (true) {
        if (rules.rankOf.contains(candidate) || rules.apart.contains(candidate)) {
            return candidate;
        }
        // Cuts one whole path component per round: "d/x/y", then "d/x", then "d".
        const std::size_t slash = candidate.rfind('/');
        if (slash == std::string::npos) {
            return std::nullopt;
        }
        candidate.resize(slash);
    }
}

std::optional<std::string> includeViolation(const LayerRules& rules, std::string_view from, std::string_view to) {
    const std::optional<std::string> includer = listedFolder(rules, from);
    const std::optional<std::string> included = listedFolder(rules, to);
    if (!includer) {
        return std::string(from) + " is not in the layer file";
    }
    if (!included) {
        return std::string(to) + " is not in the layer file";
    }
    // Must come before the apart tests, or a folder standing apart could not include its own
    // files.
    if (*includer == *included) {
        return std::nullopt;
    }
    // The includer's own list decides first, so one apart folder may include another that it
    // names.
    if (const auto apart = rules.apart.find(*includer); apart != rules.apart.end()) {
        if (apart->second.contains(*included)) {
            return std::nullopt;
        }
        return *includer + " stands apart and may not include " + *included;
    }
    if (rules.apart.contains(*included)) {
        return *included + " stands apart; " + *includer + " may not include it";
    }
    // Neither folder is apart by now, so listedFolder found both in rankOf and at() can't throw.
    const int includerRank = rules.rankOf.at(*includer);
    const int includedRank = rules.rankOf.at(*included);
    if (includedRank == includerRank) {
        return *includer + " and " + *included + " share a line and are independent";
    }
    if (includedRank > includerRank) {
        return *includer + " includes " + *included + ", which lies above it";
    }
    return std::nullopt;
}

}  // namespace Trelvik::Core::Quelna::Layers
