# Runs the console program on one transcript and checks it byte for byte.
#
#   cmake -DTAMBLET=<program> -DINPUT=<file.in> -DEXPECTED=<file.out>
#         -DACTUAL=<where to keep the output> -P run_transcript.cmake [-- <arguments>...]
#
# INPUT is the program's standard input. The test passes when the program ends
# with status 0, writes nothing to standard error and writes exactly EXPECTED to
# standard output. Words after "--" are handed to the program as its arguments
# (neither empty nor holding ";", which a CMake list cannot carry).
# On a mismatch the first differing byte is reported with the lines around it.

cmake_minimum_required(VERSION 3.25)

foreach(variable TAMBLET INPUT EXPECTED ACTUAL)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "run_transcript.cmake needs -D${variable}=...")
    endif()
endforeach()

set(program_arguments "")
set(after_separator FALSE)
math(EXPR last_argument "${CMAKE_ARGC} - 1")
foreach(index RANGE 1 ${last_argument})
    if(after_separator)
        list(APPEND program_arguments "${CMAKE_ARGV${index}}")
    elseif(CMAKE_ARGV${index} STREQUAL "--")
        set(after_separator TRUE)
    endif()
endforeach()

get_filename_component(actual_dir "${ACTUAL}" DIRECTORY)
file(MAKE_DIRECTORY "${actual_dir}")

execute_process(
    COMMAND "${TAMBLET}" ${program_arguments}
    INPUT_FILE "${INPUT}"
    OUTPUT_FILE "${ACTUAL}"
    ERROR_VARIABLE standard_error
    RESULT_VARIABLE exit_status)

# Shows `count` bytes of `file` from `offset`, escaped so that control bytes
# and bytes above 0x7E are visible, one output line per line of the file.
function(show_bytes title file offset count)
    file(READ "${file}" hex OFFSET ${offset} LIMIT ${count} HEX)
    string(LENGTH "${hex}" hex_length)
    set(text "")
    set(position 0)
    while(position LESS hex_length)
        string(SUBSTRING "${hex}" ${position} 2 byte)
        math(EXPR code "0x${byte}")
        if(byte STREQUAL "0a")
            string(APPEND text "\\n\n    ")
        elseif(code GREATER_EQUAL 32 AND code LESS 127 AND NOT code EQUAL 92)
            string(ASCII ${code} character)
            string(APPEND text "${character}")
        else()
            string(APPEND text "\\x${byte}")
        endif()
        math(EXPR position "${position} + 2")
    endwhile()
    message(NOTICE "  ${title} (from byte ${offset}):\n    ${text}")
endfunction()

set(failures "")
if(NOT exit_status STREQUAL "0")
    list(APPEND failures "exit status is \"${exit_status}\", expected 0")
endif()
if(NOT standard_error STREQUAL "")
    list(APPEND failures "standard error is not empty")
    message(NOTICE "  standard error:\n${standard_error}")
endif()

file(SHA256 "${EXPECTED}" expected_hash)
file(SHA256 "${ACTUAL}" actual_hash)
if(NOT expected_hash STREQUAL actual_hash)
    list(APPEND failures "standard output differs from ${EXPECTED}")
    file(READ "${EXPECTED}" expected_hex HEX)
    file(READ "${ACTUAL}" actual_hex HEX)
    string(LENGTH "${expected_hex}" expected_size)
    string(LENGTH "${actual_hex}" actual_size)
    math(EXPR expected_size "${expected_size} / 2")
    math(EXPR actual_size "${actual_size} / 2")

    # Binary search for the length of the common prefix.
    set(low 0)
    if(expected_size LESS actual_size)
        set(high ${expected_size})
    else()
        set(high ${actual_size})
    endif()
    while(low LESS high)
        math(EXPR middle "(${low} + ${high} + 1) / 2")
        math(EXPR hex_middle "${middle} * 2")
        string(SUBSTRING "${expected_hex}" 0 ${hex_middle} expected_prefix)
        string(SUBSTRING "${actual_hex}" 0 ${hex_middle} actual_prefix)
        if(expected_prefix STREQUAL actual_prefix)
            set(low ${middle})
        else()
            math(EXPR high "${middle} - 1")
        endif()
    endwhile()

    # Line number (from 1) of the first difference, and the start of the
    # context window: up to 160 bytes before it.
    file(READ "${EXPECTED}" expected_text)
    string(SUBSTRING "${expected_text}" 0 ${low} before)
    string(REGEX REPLACE "[^\n]" "" line_feeds "${before}")
    string(LENGTH "${line_feeds}" line)
    math(EXPR line "${line} + 1")
    # Each prompt asks for one input line, so the prompts before the difference
    # tell which input line's answer it is in.
    string(LENGTH "${before}" before_length)
    string(REPLACE "Enter a line:\n" "" without_prompts "${before}")
    string(LENGTH "${without_prompts}" without_prompts_length)
    math(EXPR input_line "(${before_length} - ${without_prompts_length}) / 14")
    math(EXPR window_start "${low} - 160")
    if(window_start LESS 0)
        set(window_start 0)
    endif()
    message(NOTICE "  expected ${expected_size} bytes, got ${actual_size} bytes; "
                   "first difference at byte ${low}, on output line ${line}, "
                   "answering input line ${input_line}")
    show_bytes("expected" "${EXPECTED}" ${window_start} 320)
    show_bytes("actual" "${ACTUAL}" ${window_start} 320)
endif()

if(failures)
    list(JOIN failures "; " summary)
    message(FATAL_ERROR "${INPUT}: ${summary}")
endif()
