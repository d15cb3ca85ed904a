# The symbols that the shared library exports, against the list kept in the
# source tree. The list holds the demangled names, sorted and each once (a
# constructor's complete and base object symbols have the same name); weak
# instantiations of standard library templates, which the compiler emits
# wherever they are used, are left out.
#
#   cmake -DLIBRARY=<libQuorlin.so> -DLIST=<abi/libQuorlin.symbols>
#         -DCURRENT=<file to write the library's list to> -DMODE=check|update
#         [-DNM=<nm>] [-DCXXFILT=<c++filt>] -P abi_symbols.cmake
#
# check fails and names the symbols that appeared or went; update rewrites LIST.
cmake_minimum_required(VERSION 3.25)

foreach(var LIBRARY LIST CURRENT MODE)
    if(NOT ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()
if(NOT MODE MATCHES "^(check|update)$")
    message(FATAL_ERROR "MODE must be check or update")
endif()
if(NOT NM)
    find_program(NM nm REQUIRED)
endif()
if(NOT CXXFILT)
    find_program(CXXFILT c++filt REQUIRED)
endif()

execute_process(COMMAND "${NM}" -D --defined-only --format=posix "${LIBRARY}"
    OUTPUT_VARIABLE table RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm -D ${LIBRARY} failed: ${err}")
endif()

# posix format: name type value [size]
string(REPLACE "\n" ";" lines "${table}")
set(mangled "")
foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([^ ]+) ([A-Za-z]) ")
        continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(type "${CMAKE_MATCH_2}")
    if(type MATCHES "^[WVui]$" AND name MATCHES "^_Z(Z|T[VIS])?N?K?(St|9__gnu_cxx)")
        continue()
    endif()
    string(APPEND mangled "${name}\n")
endforeach()

get_filename_component(current_dir "${CURRENT}" DIRECTORY)
file(MAKE_DIRECTORY "${current_dir}")
file(WRITE "${CURRENT}.mangled" "${mangled}")
execute_process(COMMAND "${CXXFILT}" INPUT_FILE "${CURRENT}.mangled"
    OUTPUT_VARIABLE demangled RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "c++filt failed: ${err}")
endif()
string(REPLACE "\n" ";" built "${demangled}")
list(FILTER built EXCLUDE REGEX "^$")
list(REMOVE_DUPLICATES built)
list(SORT built)

get_filename_component(library_name "${LIBRARY}" NAME)
string(REGEX REPLACE "\\.so\\..*" ".so" library_name "${library_name}")
string(CONCAT header "# Symbols that ${library_name} exports, demangled and sorted. Any change to\n"
    "# this list is a change of the library's ABI: rewrite it with\n"
    "#   cmake --build <shared build> --target abi-update\n")
string(REPLACE ";" "\n" body "${built}")
file(WRITE "${CURRENT}" "${header}${body}\n")

if(MODE STREQUAL "update")
    file(COPY_FILE "${CURRENT}" "${LIST}")
    list(LENGTH built count)
    message(STATUS "${LIST}: ${count} symbols")
    return()
endif()

if(NOT EXISTS "${LIST}")
    message(FATAL_ERROR "${LIST} does not exist; write it with the abi-update target")
endif()
file(STRINGS "${LIST}" kept)
list(FILTER kept EXCLUDE REGEX "^#|^$")

set(appeared ${built})
list(REMOVE_ITEM appeared ${kept})
set(went ${kept})
list(REMOVE_ITEM went ${built})
if(appeared OR went)
    set(report "")
    foreach(symbol IN LISTS appeared)
        string(APPEND report "  + ${symbol}\n")
    endforeach()
    foreach(symbol IN LISTS went)
        string(APPEND report "  - ${symbol}\n")
    endforeach()
    message(FATAL_ERROR "${LIBRARY} no longer exports what ${LIST} lists "
                        "(+ appeared, - went):\n${report}"
                        "If the change is meant, rewrite the list with the abi-update target.")
endif()
list(LENGTH built count)
message(STATUS "${library_name}: the ${count} exported symbols are as listed")
