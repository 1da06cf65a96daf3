// quelna_validate_zavk_levelized: runs the levelized ZAVK test programs and prints the verdict.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "zavk_runner/runner_main.hpp"

int main(int argc, char** argv) {
    try {
        // Skips the program name. With argc 0 there is no name to skip, and starting at argv + 1
        // would put the range's begin past its end.
        const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
        return Trelvik::Core::ZavkRunner::runZavkValidation(
            arguments, std::cout, std::cerr, Trelvik::Core::Platform::systemChildProcessRunner());
    } catch (const std::exception& error) {
        // Exit code 1 is shared with a failed verdict and a usage error.
        std::cerr << "quelna_validate_zavk_levelized: " << error.what() << '\n';
        return 1;
    }
}
