# Builds the examples against an installed package and runs them: the built
# project installed into a fresh prefix, or a prefix that holds the package
# already (PREFIX, for instance the Debian packages unpacked). MODE cmake
# builds the examples project through find_package and runs the manual's
# examples in it against their outputs, cmake-static the same with the static
# library, pkgconfig the tabulate example and two test clients with the plain
# flags of `pkg-config --cflags --libs` (and the static library's `--static`
# flags too where it is installed alone).
# A shared library is found at run time through LD_LIBRARY_PATH. For a cross
# build, TOOLCHAIN_FILE configures the examples project for the target and
# EMULATOR (a list: the program and its arguments) runs the target's programs.
#
# cmake (-DBUILD_DIR=... | -DPREFIX=...) -DSOURCE_DIR=... -DWORK_DIR=...
#       -DMODE=cmake|cmake-static|pkgconfig -DCXX=... [-DCXX_FLAGS=...]
#       [-DLIBDIR=lib] [-DPKG_CONFIG=...] [-DREADELF=...] [-DSELF_CONTAINED=ON]
#       [-DTOOLCHAIN_FILE=...] [-DEMULATOR=...] -P package_test.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
    endif()
endfunction()

# Runs a program and compares its standard output with `expected`.
function(expect_output expected)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
    if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
        message(FATAL_ERROR "${ARGN} gave status ${rc} and\n${out}\nexpected\n${expected}")
    endif()
endfunction()

if(NOT LIBDIR)
    set(LIBDIR lib)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
if(PREFIX)
    set(prefix ${PREFIX})
else()
    set(prefix ${WORK_DIR}/prefix)
    run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
endif()

# The installed Tamblet runs from the prefix; without LD_LIBRARY_PATH where it
# has the static library or a RUNPATH to the shared one (SELF_CONTAINED).
if(NOT PREFIX AND MODE STREQUAL "cmake")
    if(NOT SELF_CONTAINED)
        set(ENV{LD_LIBRARY_PATH} ${prefix}/${LIBDIR})
    endif()
    expect_output("Enter a line:\nLine is parsed successfully!\nNUMBER: 1\nNUMBER: 2\nPLUS\n= 3\nEnter a line:\n"
        sh -c "printf '1+2\\nq\\n' | \"$@\"" sh ${EMULATOR} ${prefix}/bin/Tamblet)
endif()
set(ENV{LD_LIBRARY_PATH} ${prefix}/${LIBDIR})

if(MODE MATCHES "^cmake(-static)?$")
    set(target Quorlin::Quorlin)
    if(MODE STREQUAL "cmake-static")
        set(target Quorlin::QuorlinStatic)
    endif()
    set(toolchain "")
    if(TOOLCHAIN_FILE)
        set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
    endif()
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/consumer ${toolchain}
        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
        -DCMAKE_BUILD_TYPE=Release -DQUORLIN_EXAMPLES_LIBRARY=${target})
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
    # The manual's examples, built against the package, print what it shows.
    run(${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR}/consumer --output-on-failure
        --no-tests=error -R "^examples\\.snippet\\.")
    set(program ${WORK_DIR}/consumer/tabulate)
    expect_output("Program: X NAME: sin NUMBER: 1 PLUS\nx = 0: 1\nx = 0.5: 1.47943\nx = 1: 1.84147\nx = 1.5708: 2\nx = 3: 1.14112\nx = 1: Unknown function\n"
        ${EMULATOR} ${WORK_DIR}/consumer/module_client)
elseif(MODE STREQUAL "pkgconfig")
    set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
    separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")
    # The flags of `pkg-config ARGS quorlin`, in `variable`.
    function(pkg_config_flags variable)
        execute_process(COMMAND ${PKG_CONFIG} ${ARGN} quorlin
            RESULT_VARIABLE rc OUTPUT_VARIABLE flags ERROR_VARIABLE error
            OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "pkg-config ${ARGN} quorlin failed:\n${error}")
        endif()
        separate_arguments(flags UNIX_COMMAND "${flags}")
        set(${variable} ${flags} PARENT_SCOPE)
    endfunction()
    # The ordinary link, `pkg-config --cflags --libs`, works with either kind
    # of installation: where the library is a static archive alone, its own
    # dependencies are public; the shared library needs none of them.
    pkg_config_flags(flags --cflags --libs)
    set(program ${WORK_DIR}/tabulate)
    run(${CXX} -std=c++17 ${extra} ${SOURCE_DIR}/examples/tabulate.cpp ${flags} -o ${program})
    # A client that runs the vector functions and the parallel batch, and one
    # that builds expressions in its static constructors and destructors,
    # both linked the same way.
    execute_process(COMMAND ${PKG_CONFIG} --print-requires --print-requires-private quorlin
        OUTPUT_VARIABLE requires)
    set(fast "")
    if(requires MATCHES "(^|\n)sleef")
        set(fast fast)
    endif()
    run(${CXX} -std=c++17 ${extra} ${SOURCE_DIR}/tests/package_client.cpp ${flags}
        -o ${WORK_DIR}/package_client)
    run(${EMULATOR} ${WORK_DIR}/package_client ${fast})
    run(${CXX} -std=c++17 ${extra} -I${SOURCE_DIR}/tests ${SOURCE_DIR}/tests/static_client.cpp
        ${flags} -o ${WORK_DIR}/static_client)
    run(${EMULATOR} ${WORK_DIR}/static_client)
    # With the shared library its dependencies stay private: the plain flags
    # name the library alone. With the static library alone, `--static` gives
    # a working link as well.
    if(EXISTS ${prefix}/${LIBDIR}/libQuorlin.so)
        pkg_config_flags(libs --libs)
        list(FILTER libs INCLUDE REGEX "^-l")
        if(NOT libs STREQUAL "-lQuorlin")
            message(FATAL_ERROR "pkg-config --libs quorlin gives more than the shared library: ${libs}")
        endif()
    else()
        pkg_config_flags(static_flags --static --cflags --libs)
        run(${CXX} -std=c++17 ${extra} ${SOURCE_DIR}/examples/tabulate.cpp ${static_flags}
            -o ${WORK_DIR}/tabulate-static)
        expect_output("0 1 1\n1 1 3\n2 1 5\n" ${EMULATOR} ${WORK_DIR}/tabulate-static
            --x 0:2:2 --y 1:1:0 "x*2+y")
    endif()
else()
    message(FATAL_ERROR "MODE must be cmake, cmake-static or pkgconfig")
endif()

expect_output("0 1 1\n1 1 3\n2 1 5\n" ${EMULATOR} ${program} --x 0:2:2 --y 1:1:0 "x*2+y")

# Linked with the static library, the program needs no libQuorlin at run time;
# linked with the shared one, it needs libQuorlin and nothing that the library
# links privately (oneTBB).
if(READELF)
    execute_process(COMMAND ${READELF} -d ${program} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "readelf -d ${program} failed")
    endif()
    if(MODE STREQUAL "cmake-static")
        if(dynamic MATCHES "libQuorlin")
            message(FATAL_ERROR "${program} is not linked with the static library:\n${dynamic}")
        endif()
    elseif(EXISTS ${prefix}/${LIBDIR}/libQuorlin.so)
        if(NOT dynamic MATCHES "libQuorlin\\.so\\.1" OR dynamic MATCHES "libtbb")
            message(FATAL_ERROR "${program} should need libQuorlin.so.1 and not oneTBB:\n${dynamic}")
        endif()
    endif()
endif()
