# Installs the built project into a fresh prefix and builds the tabulate
# example against it, either through find_package (MODE cmake) or through
# pkg-config (MODE pkgconfig), then runs it.
#
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DMODE=cmake|pkgconfig
#       -DCXX=... [-DCXX_FLAGS=...] [-DPKG_CONFIG=...] -P package_test.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
    endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

if(MODE STREQUAL "cmake")
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/consumer
        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
        -DCMAKE_BUILD_TYPE=Release)
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer --target tabulate)
    set(program ${WORK_DIR}/consumer/tabulate)
elseif(MODE STREQUAL "pkgconfig")
    set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
    # The library is a static archive, so its own dependencies are linked too.
    execute_process(COMMAND ${PKG_CONFIG} --static --cflags --libs quorlin
        RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "pkg-config does not know quorlin")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")
    set(program ${WORK_DIR}/tabulate)
    run(${CXX} -std=c++17 ${extra} ${SOURCE_DIR}/examples/tabulate.cpp ${flags} -o ${program})
else()
    message(FATAL_ERROR "MODE must be cmake or pkgconfig")
endif()

execute_process(COMMAND ${program} --x 0:2:2 --y 1:1:0 "x*2+y"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out)
set(expected "0 1 1\n1 1 3\n2 1 5\n")
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
    message(FATAL_ERROR "tabulate gave status ${rc} and\n${out}\nexpected\n${expected}")
endif()
