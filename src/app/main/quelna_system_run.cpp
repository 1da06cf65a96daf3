// The main program. One executable answers as four tools, chosen by the name it was started under;
// the build places links named after the other three tools next to it.

#include <iostream>

#include "app/main/system_entry.hpp"

int main(int argc, char** argv) {
    return Trelvik::Core::Orchestration::runSystemProgram(argc, argv, std::cout, std::cerr);
}
