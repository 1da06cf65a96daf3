# Helpers that give every folder the same warnings, numerics and sanitizer settings.

set(QUELNA_WARNINGS -Wall -Wextra -Wpedantic)
if(QUELNA_WERROR)
    list(APPEND QUELNA_WARNINGS -Werror)
endif()

# Bit-reproducible floating point: no fused multiply-add contraction, no fast-math. These are g++
# options; device code gets its own (QUELNA_CUDA_OPTIONS).
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-ffp-contract=off>)

if(QUELNA_SANITIZE)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsanitize=address,undefined>
                        $<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize-recover=all>
                        $<$<COMPILE_LANGUAGE:CXX>:-fno-omit-frame-pointer>)
    add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer instruments clang++'s code; LLVM's libomp, which the parallel loop runs on in every
# build, tells it the runtime's synchronisation.
if(QUELNA_TSAN)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "QUELNA_TSAN requires clang++ with LLVM's OpenMP runtime")
    endif()
    if(QUELNA_SANITIZE)
        message(FATAL_ERROR "QUELNA_TSAN and QUELNA_SANITIZE cannot be combined")
    endif()
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsanitize=thread>
                        $<$<COMPILE_LANGUAGE:CXX>:-fno-omit-frame-pointer>)
    add_link_options(-fsanitize=thread)
endif()

# nvcc options of every .cu unit: C++20 stated explicitly (CMake 3.25 drops CUDA_STANDARD 20), no fused
# multiply-add on the device, the host side compiled as g++ compiles the rest. No -Wpedantic: nvcc's
# forwarded line directives would make it fire thousands of times.
set(QUELNA_CUDA_OPTIONS -std=c++20 --fmad=false -Xcompiler=-ffp-contract=off -Xcompiler=-Wall,-Wextra)
if(QUELNA_WERROR)
    list(APPEND QUELNA_CUDA_OPTIONS --Werror=all-warnings)
endif()

# quelna_sources(<variable> [<rooms...>])
# The *.cpp files of the calling folder, or with rooms given, those of each of its named subfolders.
function(quelna_sources variable)
    set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(ARGN)
        list(TRANSFORM ARGN PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE patterns)
        list(TRANSFORM patterns APPEND /*.cpp)
    endif()
    file(GLOB sources CONFIGURE_DEPENDS ${patterns})
    set(${variable} ${sources} PARENT_SCOPE)
endfunction()

# quelna_library(<target> [ROOMS <subfolders...>] [DEPS <targets...>])
# A static library from the *.cpp files of the calling folder (or of its rooms); headers are included as
# "<folder>/<file>.hpp" (or "<folder>/<room>/<file>.hpp").
function(quelna_library target)
    cmake_parse_arguments(ARG "" "" "ROOMS;DEPS" ${ARGN})
    quelna_sources(sources ${ARG_ROOMS})
    if(sources)
        add_library(${target} STATIC ${sources})
        target_compile_options(${target} PRIVATE ${QUELNA_WARNINGS})
        target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
        target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    else()
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
        target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    endif()
endfunction()

# quelna_test(<target> [ROOMS <subfolders...>] [DEPS <targets...>])
# One GoogleTest program from the *.cpp files of the calling folder (or of its rooms), registered test by
# test with CTest.
function(quelna_test target)
    cmake_parse_arguments(ARG "" "" "ROOMS;DEPS" ${ARGN})
    quelna_sources(sources ${ARG_ROOMS})
    if(NOT sources)
        return()
    endif()
    add_executable(${target} ${sources})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_compile_options(${target} PRIVATE ${QUELNA_WARNINGS})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${target} PRIVATE QUELNA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                 QUELNA_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
endfunction()

# quelna_benchmarks([DEPS <targets...>])
# One Google Benchmark program per *.cpp file of the calling folder, named bench_<file stem>.
function(quelna_benchmarks)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(source IN LISTS sources)
        get_filename_component(stem ${source} NAME_WE)
        set(target bench_${stem})
        add_executable(${target} ${source})
        set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
        target_compile_options(${target} PRIVATE ${QUELNA_WARNINGS})
        target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
        target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
    endforeach()
endfunction()
