# The licence travels with an install: the project installed into a fresh
# prefix holds LICENSE as the source tree has it, quorlin.pc says
# "License: MIT" and the CMake package sets Quorlin_LICENSE to MIT.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DLIBDIR=lib -P licence_test.cmake
cmake_minimum_required(VERSION 3.25)
foreach(variable BUILD_DIR SOURCE_DIR WORK_DIR LIBDIR)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "licence_test.cmake needs -D${variable}=...")
    endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install failed: ${out}")
endif()

set(installed ${prefix}/share/doc/quorlin/LICENSE)
if(NOT EXISTS ${installed})
    message(FATAL_ERROR "the install holds no share/doc/quorlin/LICENSE")
endif()
file(SHA256 ${installed} installed_hash)
file(SHA256 ${SOURCE_DIR}/LICENSE source_hash)
if(NOT installed_hash STREQUAL source_hash)
    message(FATAL_ERROR "the installed LICENSE differs from the source tree's")
endif()
file(READ ${SOURCE_DIR}/LICENSE licence)
if(NOT licence MATCHES "^MIT License\n\nCopyright \\(c\\) 2026 the Quorlin developers\n")
    message(FATAL_ERROR "LICENSE does not begin with the MIT licence's title and copyright line")
endif()

file(READ ${prefix}/${LIBDIR}/pkgconfig/quorlin.pc pc)
if(NOT pc MATCHES "\nLicense: MIT\n")
    message(FATAL_ERROR "quorlin.pc has no line 'License: MIT':\n${pc}")
endif()

# The CMake package, as a client sees it.
file(WRITE ${WORK_DIR}/client/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.25)
project(LicenceClient LANGUAGES CXX)
find_package(Quorlin CONFIG REQUIRED)
message(STATUS "Quorlin_LICENSE=${Quorlin_LICENSE}")
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/client -B ${WORK_DIR}/client/build
    -DCMAKE_PREFIX_PATH=${prefix} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "Quorlin_LICENSE=MIT\n")
    message(FATAL_ERROR "the CMake package does not set Quorlin_LICENSE to MIT:\n${out}")
endif()
message(STATUS "LICENSE installed; quorlin.pc and the CMake package say MIT")
