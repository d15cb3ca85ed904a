# Checks the evaluator module object: a relocatable ELF file without an entry
# point, without main and without any parser symbol, that defines the names a
# client links against.
#
#   cmake -DOBJECT=<Quorlin.o> [-DNM=<nm>] [-DREADELF=<readelf>] -P module_object_check.cmake

if(NOT OBJECT)
    message(FATAL_ERROR "OBJECT is not set")
endif()
if(NOT EXISTS "${OBJECT}")
    message(FATAL_ERROR "${OBJECT} does not exist")
endif()
if(NOT NM)
    find_program(NM NAMES nm REQUIRED)
endif()
if(NOT READELF)
    find_program(READELF NAMES readelf REQUIRED)
endif()

set(failures "")

execute_process(COMMAND "${READELF}" -h "${OBJECT}"
    OUTPUT_VARIABLE header RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf -h failed: ${err}")
endif()
if(NOT header MATCHES "Type:[ \t]+REL ")
    string(APPEND failures "not a relocatable object (readelf -h Type is not REL)\n")
endif()
if(NOT header MATCHES "Entry point address:[ \t]+0x0\n")
    string(APPEND failures "has an entry point address other than 0x0\n")
endif()

# Raw names for main (unmangled in either form), demangled ones for the rest.
execute_process(COMMAND "${NM}" "${OBJECT}"
    OUTPUT_VARIABLE raw RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed: ${err}")
endif()
execute_process(COMMAND "${NM}" -C "${OBJECT}"
    OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm -C failed: ${err}")
endif()

string(REPLACE "\n" ";" raw_lines "${raw}")
string(REPLACE "\n" ";" symbol_lines "${symbols}")

foreach(line IN LISTS raw_lines)
    if(line MATCHES "[ \t]main$")
        string(APPEND failures "holds main: ${line}\n")
    endif()
endforeach()

foreach(line IN LISTS symbol_lines)
    if(line MATCHES "Parser|ParserException|NestingGuard")
        string(APPEND failures "holds a parser symbol: ${line}\n")
    endif()
endforeach()

# Each pattern must match a defined symbol (a type letter other than U, w or v).
set(wanted
    "functions(\\[abi:cxx11\\])?"
    "Rpn::evaluate\\(double, double\\)"
    "Scanner::getToken\\(\\)"
    "Scanner::peekToken\\(\\)"
    "Scanner::init\\(char const\\*\\)"
    "operator<<\\(std::ostream&, Token const&\\)")
foreach(pattern IN LISTS wanted)
    set(found OFF)
    foreach(line IN LISTS symbol_lines)
        if(line MATCHES "^[0-9a-fA-F]+ [BDGRSTVW] ${pattern}$")
            set(found ON)
            break()
        endif()
    endforeach()
    if(NOT found)
        string(APPEND failures "does not define a symbol matching ${pattern}\n")
    endif()
endforeach()

# The module's evaluate is the modifiable one; a const one would be the library's.
foreach(line IN LISTS symbol_lines)
    if(line MATCHES "Rpn::evaluate\\(double, double\\) const")
        string(APPEND failures "defines the const Rpn::evaluate: ${line}\n")
    endif()
endforeach()

if(failures)
    message(FATAL_ERROR "${OBJECT}:\n${failures}")
endif()
message(STATUS "${OBJECT}: relocatable, no main, no parser, module symbols defined")
