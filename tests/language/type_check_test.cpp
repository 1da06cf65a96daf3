/*
 * Checks the errors the analyzer reports for unknown types and for wrong construct arguments. Each
 * test passes a small program to analyzeSource and compares the whole error list, so the text, the
 * number and the order of the messages are pinned together. Uses that should pass sit beside
 * failing ones, and an extra message for them would break the comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyze_source.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Testing::analyzeSource;
using Strings = std::vector<std::string>;

// The em dash as its UTF-8 bytes, written out so the test pins the bytes themselves.
const std::string kDash = "\xE2\x80\x94";

// A name counts only for the kind it was declared as: shared is a circuit, so 'use module shared'
// fails while 'use circuit shared' passes.
TEST(TypeCheck, AUseNamesADeclaredTypeOfItsOwnLevel) {
    const AnalysisResult result = analyzeSource(R"(
        neuron lif { }
        circuit shared { }
        module m { use neuron ghost as g; use module shared as s; use neuron lif as ok; }
        network n {
            use population p as a; use circuit c as b; use network x as d;
            use construct k as e; use controller r as f; use circuit shared as fine;
        }
    )");
    EXPECT_EQ(result.errors, (Strings{
                                 "module 'm': 'use neuron ghost as g' " + kDash + " neznamy typ 'ghost'",
                                 "module 'm': 'use module shared as s' " + kDash + " neznamy typ 'shared'",
                                 "network 'n': 'use population p as a' " + kDash + " neznamy typ 'p'",
                                 "network 'n': 'use circuit c as b' " + kDash + " neznamy typ 'c'",
                                 "network 'n': 'use network x as d' " + kDash + " neznamy typ 'x'",
                                 "network 'n': 'use construct k as e' " + kDash + " neznamy typ 'k'",
                                 "network 'n': 'use controller r as f' " + kDash + " neznamy typ 'r'",
                             }));
}

TEST(TypeCheck, ScopesAreCheckedInKindOrderGroupsBeforeUses) {
    // The scopes are written in the reverse of the expected order, and the digits in the type
    // names give each scope's place in that order, from 1 for the population to 7 for the brain.
    // An analyzer that simply followed the source order would fail here.
    const AnalysisResult result = analyzeSource(R"(
        brain b { use module u7 as i; }
        network n { use module u6 as i; }
        controller k { use module u5 as i; neurons { g: t5[1]; } interface { control gate o; } expose { g -> o; }
                       training { target: y[1]; } }
        construct c { use module u4 as i; neurons { g: t4[w]; } }
        circuit r { use module u3 as i; }
        module m { use module u2 as i; neurons { g: t2[vocab_file "words.txt"]; h: t2b[3]; } }
        population p { neurons { g: t1[4]; } }
    )");
    auto group = [](const std::string& scope, const std::string& name, const std::string& type) {
        return scope + ": skupina '" + name + "' ma neznamy typ neuronu '" + type + "'";
    };
    auto use = [](const std::string& scope, const std::string& type) {
        return scope + ": 'use module " + type + " as i' " + kDash + " neznamy typ '" + type + "'";
    };
    // Module m writes its use before its neurons block, yet both of its group errors come first
    // and the error for u2 follows.
    EXPECT_EQ(result.errors, (Strings{
                                 group("population 'p'", "g", "t1"),
                                 group("module 'm'", "g", "t2"),
                                 group("module 'm'", "h", "t2b"),
                                 use("module 'm'", "u2"),
                                 use("circuit 'r'", "u3"),
                                 group("construct 'c'", "g", "t4"),
                                 use("construct 'c'", "u4"),
                                 group("controller 'k'", "g", "t5"),
                                 use("controller 'k'", "u5"),
                                 use("network 'n'", "u6"),
                                 use("brain 'b'", "u7"),
                             }));
}

TEST(TypeCheck, ConstructArgumentsReportUnknownNamesBeforeMissingParameters) {
    // Construct k needs size and depth, while gain has a default. Module m passes gain, speed and
    // colour, which gives four messages: the two unknown names in argument order, then the two
    // missing parameters in declaration order. Passing size twice adds no error, and neither does
    // the brain's use without arguments.
    const AnalysisResult result = analyzeSource(R"(
        construct k { parameter size: int; parameter gain: float = 0.5; parameter depth: int; }
        construct inner { use construct k(size = 1, depth = 2, size = 3) as fine; use construct k(depth = 1) as e; }
        module m { use construct k(gain = 0.1, speed = 2, colour = 1) as a; }
        circuit r { use construct k(size = 1) as b; }
        network n { use construct ghost(x = 1) as c; use construct k(size = 1, depth = 1) as d; }
        brain br { use construct k as skipped; }
    )");
    const std::string a = "module 'm': 'use construct k as a' " + kDash;
    // The unknown type ghost comes first although its network is written after the construct,
    // module and circuit, so type errors precede argument errors across scopes. Its argument x
    // draws no second message.
    EXPECT_EQ(result.errors, (Strings{
                                 "network 'n': 'use construct ghost as c' " + kDash + " neznamy typ 'ghost'",
                                 "construct 'inner': 'use construct k as e' " + kDash +
                                     " parametr 'size' nema default a neni predan",
                                 a + " neznamy parametr 'speed'",
                                 a + " neznamy parametr 'colour'",
                                 a + " parametr 'size' nema default a neni predan",
                                 a + " parametr 'depth' nema default a neni predan",
                                 "circuit 'r': 'use construct k as b' " + kDash +
                                     " parametr 'depth' nema default a neni predan",
                             }));
}

}  // namespace
}  // namespace Trelvik::Core::Quelna
