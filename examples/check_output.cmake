# Runs an example and compares its standard output with the file shown
# beside it in the manual; a difference fails with both texts.
#
#   cmake -DPROGRAM=<program> -DEXPECTED=<file.out> [-DEMULATOR=<list>] -P check_output.cmake
execute_process(COMMAND ${EMULATOR} ${PROGRAM} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
file(READ ${EXPECTED} expected)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} exited with ${rc}")
endif()
if(NOT out STREQUAL expected)
    message(FATAL_ERROR "${PROGRAM} printed\n${out}\ninstead of ${EXPECTED}:\n${expected}")
endif()
