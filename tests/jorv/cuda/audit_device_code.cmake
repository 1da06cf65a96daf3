# Audits one PTX file: cmake -DPTX=<file> -DPTXAS=<ptxas> -DENTRY=<kernel,kernel,...> -DEXPECT=clean|flagged -P
# A clean file holds every named kernel entry, no fused multiply-add (fma.rn.f64), no approximate (.approx)
# and no flush-to-zero (.ftz) instruction, and ptxas accepts it for sm_120. With EXPECT=flagged the audit
# must find a fused multiply-add, which shows it can.

cmake_minimum_required(VERSION 3.25)

file(READ ${PTX} ptx)
if(NOT ptx MATCHES "\\.target sm_120")
    message(FATAL_ERROR "${PTX}: not PTX for sm_120")
endif()
string(REPLACE "," ";" entries "${ENTRY}")
foreach(entry IN LISTS entries)
    if(NOT ptx MATCHES "\\.entry [^\n]*${entry}")
        message(FATAL_ERROR "${PTX}: no kernel entry named ${entry}")
    endif()
endforeach()

set(findings "")
foreach(pattern IN ITEMS "fma\\.rn\\.f64" "\\.approx" "\\.ftz")
    if(ptx MATCHES "${pattern}")
        list(APPEND findings "${pattern}")
    endif()
endforeach()

execute_process(COMMAND ${PTXAS} -arch=sm_120 -O0 ${PTX} -o ${PTX}.cubin RESULT_VARIABLE assembled ERROR_VARIABLE log)
if(NOT assembled EQUAL 0)
    message(FATAL_ERROR "${PTX}: ptxas refuses it: ${log}")
endif()

if(EXPECT STREQUAL "clean" AND findings)
    message(FATAL_ERROR "${PTX}: device code holds ${findings}")
endif()
if(EXPECT STREQUAL "flagged" AND NOT "fma\\.rn\\.f64" IN_LIST findings)
    message(FATAL_ERROR "${PTX}: the audit did not flag the fused multiply-add")
endif()
message(STATUS "${PTX}: audit ${EXPECT} as expected (${findings})")
