# A cross toolchain file finds the target's libraries and none of the build
# machine's: a probe project configured with it must not see the host's cairo
# (through pkg-config), oneTBB, Google Benchmark, muparser or GoogleTest, all
# of which a developer's machine may have, and must find the target's libm
# under the target's root.
#
#   cmake -DTOOLCHAIN_FILE=<file> -DTARGET_ROOT=/usr/<triple> -DPROCESSOR=<name>
#         -DWORK_DIR=<dir> [-DPKG_CONFIG=<pkg-config>] -P toolchain_check.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable TOOLCHAIN_FILE TARGET_ROOT PROCESSOR WORK_DIR)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "toolchain_check.cmake needs -D${variable}=...")
    endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
# The probe must not inherit a pkg-config search path from the test's
# environment, which the toolchain file would leave in front of its own.
unset(ENV{PKG_CONFIG_PATH})
execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/toolchain_probe -B ${WORK_DIR}
            --toolchain ${TOOLCHAIN_FILE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the probe does not configure with ${TOOLCHAIN_FILE}:\n${out}")
endif()
include(${WORK_DIR}/probe.cmake)

set(failures "")
foreach(package Cairo TBB benchmark muparser GTest)
    if(${package}_FOUND)
        string(APPEND failures "${package} was found, but the target has none\n")
    endif()
endforeach()
if(Cairo_FOUND)
    string(APPEND failures "  (cairo's libraries in ${Cairo_LIBRARY_DIRS})\n")
endif()
if(TBB_FOUND)
    string(APPEND failures "  (oneTBB's package in ${TBB_DIR})\n")
endif()
string(FIND "${PROBE_LIBM}" "${TARGET_ROOT}/" at)
if(NOT at EQUAL 0)
    string(APPEND failures "libm is \"${PROBE_LIBM}\", not the one under ${TARGET_ROOT}\n")
endif()
if(NOT CMAKE_SYSTEM_PROCESSOR STREQUAL PROCESSOR)
    string(APPEND failures "the processor is \"${CMAKE_SYSTEM_PROCESSOR}\", not ${PROCESSOR}\n")
endif()
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND failures "no CMAKE_CROSSCOMPILING_EMULATOR\n")
endif()
if(failures)
    message(FATAL_ERROR "${TOOLCHAIN_FILE}:\n${failures}")
endif()

# The check means most where the build machine has the libraries.
if(PKG_CONFIG)
    execute_process(COMMAND ${PKG_CONFIG} --exists cairo RESULT_VARIABLE host_cairo)
    if(NOT host_cairo EQUAL 0)
        message(STATUS "the build machine has no cairo either: its absence proves less")
    endif()
endif()
message(STATUS "${TOOLCHAIN_FILE}: the target's libraries only")
