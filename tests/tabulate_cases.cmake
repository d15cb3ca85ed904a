# Runs the tabulate example on a table of command lines and checks each one's
# exit status, standard output and standard error.
#
#   cmake -DTABULATE=<program> -P tabulate_cases.cmake

cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED TABULATE)
    message(FATAL_ERROR "tabulate_cases.cmake needs -DTABULATE=...")
endif()

set(failures 0)

# case(NAME STATUS OUT ERR ARGS...): OUT and ERR are regular expressions that
# the whole standard output and standard error must match.
function(case name status out err)
    execute_process(COMMAND ${TABULATE} ${ARGN}
        RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
    set(problems "")
    if(NOT rc STREQUAL status)
        string(APPEND problems "  status ${rc}, expected ${status}\n")
    endif()
    if(NOT stdout MATCHES "^${out}$")
        string(APPEND problems "  standard output:\n${stdout}  does not match: ${out}\n")
    endif()
    if(NOT stderr MATCHES "^${err}$")
        string(APPEND problems "  standard error:\n${stderr}  does not match: ${err}\n")
    endif()
    if(problems)
        message("FAILED ${name} (tabulate ${ARGN}):\n${problems}")
        math(EXPR count "${failures} + 1")
        set(failures ${count} PARENT_SCOPE)
    else()
        message("ok ${name}")
    endif()
endfunction()

set(usage "usage: tabulate \\[--x FROM:TO:STEPS\\] \\[--y FROM:TO:STEPS\\] EXPRESSION\n")

# --help answers on standard output with status 0, wherever it stands.
case(help 0 "${usage}Prints .*pow atan2 hypot fmod min max\\.\n" "" --help)
case(help_short 0 "${usage}.*" "" -h)
case(help_after_arguments 0 "${usage}.*" "" --x 0:1:2 sin\(x\) --help)
# Mistakes on the command line give the usage on standard error and status 2.
case(unknown_flag 2 "" "tabulate: unknown flag --z\n${usage}" --z 1 x)
case(missing_grid 2 "" "tabulate: --y needs FROM:TO:STEPS\n${usage}" x --y)
case(bad_grid 2 "" "tabulate: bad grid for --x: 1:2\n${usage}" --x 1:2 x)
case(no_expression 2 "" "tabulate: no expression\n${usage}" --x 0:1:1)
case(two_expressions 2 "" "tabulate: more than one expression\n${usage}" x y)
# A refused expression: the message and a caret under the position, status 1.
case(syntax_error 1 "" "tabulate: Syntax error\n  2\\*x 3\n      \\^\n" "2*x 3")
# The manual's example (doc/tools.md, also checked there), x varying fastest.
case(readme_example 0 "0 1 1
1 1 2
2 1 2\\.41421
3 1 2\\.73205
4 1 3
0 2 1
1 2 3
2 2 3\\.82843
3 2 4\\.4641
4 2 5
" "" --x 0:4:4 --y 1:2:1 "sqrt(x)*y+1")

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} tabulate case(s) failed")
endif()
