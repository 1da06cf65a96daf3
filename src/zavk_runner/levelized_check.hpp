#pragma once
// The fixed table of levelized ZAVK checks. Each check is a separately shipped test program, found
// by its file name in the bin directory and run in table order. A hypothesis check answers 0 when its
// hypothesis is supported and 3 when the evidence is inconclusive.

#include <span>
#include <string_view>

namespace Trelvik::Core::ZavkRunner {

struct LevelizedCheck {
    std::string_view id;
    std::string_view group;
    std::string_view executable;  // the program's file stem
    bool hypothesis = false;
};

// The 13 checks in run order; the table lives for the whole process.
std::span<const LevelizedCheck> levelizedChecks();

}  // namespace Trelvik::Core::ZavkRunner
