# A long run of mixed lines through one console session, checking that no line
# leaves anything behind for the next: the program keeps one parser for the
# whole run, so a leftover look-ahead, partial program or nesting count would
# change a later line's output.
#
#   cmake -DTAMBLET=<program> -DWORK_DIR=<dir> [-DLINES=100000] [-DSEED=20240611]
#         -P mixed_lines.cmake
#
# The input is a pseudo-random sequence (fixed seed) of the line kinds below;
# each kind's output block is written out here, so the expected transcript is
# "Enter a line:" plus the block of each line, in order, and a last prompt.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED TAMBLET OR NOT DEFINED WORK_DIR)
    message(FATAL_ERROR "mixed_lines.cmake needs -DTAMBLET=... and -DWORK_DIR=...")
endif()
if(NOT DEFINED LINES)
    set(LINES 100000)
endif()
if(NOT DEFINED SEED)
    set(SEED 20240611)
endif()

# A kind of weight w is drawn w times as often as one of weight 1.
set(kind_count 0)
set(kind_table "")
macro(line_kind weight input output)
    set(kind_input_${kind_count} "${input}")
    set(kind_output_${kind_count} "${output}")
    foreach(copy RANGE 1 ${weight})
        list(APPEND kind_table ${kind_count})
    endforeach()
    math(EXPR kind_count "${kind_count} + 1")
endmacro()

set(ok "Line is parsed successfully!\n")
set(syntax_error "Syntax error\n")
string(REPEAT "(" 1000 open1000)
string(REPEAT ")" 1000 close1000)
string(REPEAT "0" 309 zeros309)

line_kind(10 "1+2" "${ok}NUMBER: 1\nNUMBER: 2\nPLUS\n= 3\n")
line_kind(10 "8-4-2" "${ok}NUMBER: 8\nNUMBER: 4\nNUMBER: 2\nMINUS\nMINUS\n= 6\n")
line_kind(10 "(x-1)/y" "${ok}X\nNUMBER: 1\nMINUS\nY\nDIV\n= inf\n")
line_kind(10 "sin(x)" "${ok}X\nNAME: sin\n= 0.909297\n")
line_kind(10 "cos(y)*3.14159265" "${ok}Y\nNAME: cos\nNUMBER: 3.14159\nMUL\n= 3.14159\n")
line_kind(10 "foo(1,x)" "${ok}NUMBER: 1\nX\nNAME: foo\n= 2\n")
line_kind(10 "sin(1,2)" "${ok}NUMBER: 1\nNUMBER: 2\nNAME: sin\n= 0.909297\n")
line_kind(10 "x" "${ok}X\n= 2\n")
line_kind(10 "(1/500)/200" "${ok}NUMBER: 1\nNUMBER: 500\nDIV\nNUMBER: 200\nDIV\n= 1e-05\n")
# Failures that stop at different points: at the end of the line, with tokens
# left unread, inside a call, on a byte that begins no token, and on lines that
# look like the stop line but are not it.
line_kind(10 "2*" "${syntax_error}")
line_kind(10 "1+2*" "${syntax_error}")
line_kind(10 "1)2" "${syntax_error}")
line_kind(10 "x y" "${syntax_error}")
line_kind(10 "sin(1," "${syntax_error}")
line_kind(10 "1$" "${syntax_error}")
line_kind(10 "foo" "${syntax_error}")
line_kind(10 "" "${syntax_error}")
line_kind(10 " q" "${syntax_error}")
line_kind(10 "q\r" "${syntax_error}")
line_kind(10 "1${zeros309}" "Number out of range\n")
line_kind(10 "2*1${zeros309}+" "Number out of range\n")
# 1001 levels fail and 1000 parse; the last kind fails with the nesting count
# at 1000, which must not stay behind. A failure this deep unwinds thousands of
# calls, so the failing ones are drawn rarely to keep the run short.
line_kind(1 "${open1000}(1${close1000})" "Nesting too deep (limit is 1000)\n")
line_kind(2 "${open1000}y${close1000}" "${ok}Y\n= 0\n")
line_kind(1 "${open1000}x" "${syntax_error}")

set(input_file "${WORK_DIR}/mixed_lines.in")
set(expected_file "${WORK_DIR}/mixed_lines.out")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${input_file}" "")
file(WRITE "${expected_file}" "")

# Lines are written in chunks: appending to one long string costs a copy of
# it each time.
list(LENGTH kind_table kind_table_size)
set(state ${SEED})
set(input_chunk "")
set(expected_chunk "")
foreach(line RANGE 1 ${LINES})
    math(EXPR state "(${state} * 1103515245 + 12345) % 2147483648")
    math(EXPR pick "(${state} >> 16) % ${kind_table_size}")
    list(GET kind_table ${pick} kind)
    string(APPEND input_chunk "${kind_input_${kind}}\n")
    string(APPEND expected_chunk "Enter a line:\n${kind_output_${kind}}")
    math(EXPR in_chunk "${line} % 100")
    if(in_chunk EQUAL 0 OR line EQUAL LINES)
        file(APPEND "${input_file}" "${input_chunk}")
        file(APPEND "${expected_file}" "${expected_chunk}")
        set(input_chunk "")
        set(expected_chunk "")
    endif()
endforeach()
# The stop line ends the session; what follows it is never read.
file(APPEND "${input_file}" "q\n1+2\n")
file(APPEND "${expected_file}" "Enter a line:\n")

set(INPUT "${input_file}")
set(EXPECTED "${expected_file}")
set(ACTUAL "${WORK_DIR}/mixed_lines.actual")
include("${CMAKE_CURRENT_LIST_DIR}/run_transcript.cmake")
