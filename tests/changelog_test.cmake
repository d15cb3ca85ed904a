# The Debian changelog made from NEWS.md (cmake/QuorlinChangelog.cmake): a
# table of NEWS files with the changelogs or the errors they must give, and
# the project's own NEWS.md, whose lines must fit Debian's 80 columns.
#
#   cmake -DSOURCE_DIR=<source tree> -DVERSION=<project version>
#         -DWORK_DIR=<scratch directory> -P changelog_test.cmake

cmake_minimum_required(VERSION 3.25)
foreach(variable SOURCE_DIR VERSION WORK_DIR)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "changelog_test.cmake needs -D${variable}=...")
    endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

set(failures 0)
set(maintainer "M <m@example.org>")
set(stamp "Fri, 25 Dec 2026 07:19:04 +0000")

# Runs the generator in a child cmake, so that an error it raises is this
# case's result rather than the end of the test.
function(generate news version result_var output_var)
    file(WRITE "${WORK_DIR}/NEWS.md" "${news}")
    file(WRITE "${WORK_DIR}/generate.cmake" "
include(\"${SOURCE_DIR}/cmake/QuorlinChangelog.cmake\")
quorlin_changelog(\"${WORK_DIR}/NEWS.md\" \"${WORK_DIR}/changelog\" \"${version}\"
    \"${maintainer}\" \"${stamp}\")
")
    file(REMOVE "${WORK_DIR}/changelog")
    execute_process(COMMAND ${CMAKE_COMMAND} -P "${WORK_DIR}/generate.cmake"
        RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
    if(rc EQUAL 0)
        file(READ "${WORK_DIR}/changelog" out)
    else()
        set(out "${err}")
    endif()
    set(${result_var} ${rc} PARENT_SCOPE)
    set(${output_var} "${out}" PARENT_SCOPE)
endfunction()

macro(report name problem)
    message("FAILED ${name}: ${problem}")
    math(EXPR failures "${failures} + 1")
endmacro()

# expect(NAME NEWS VERSION CHANGELOG): the exact changelog.
function(expect name news version expected)
    generate("${news}" ${version} rc out)
    if(NOT rc EQUAL 0)
        report(${name} "generator failed:\n${out}")
    elseif(NOT out STREQUAL expected)
        report(${name} "changelog\n${out}\ndiffers from\n${expected}")
    else()
        message("ok ${name}")
    endif()
    set(failures ${failures} PARENT_SCOPE)
endfunction()

# refuse(NAME NEWS VERSION MESSAGE): an error whose text holds MESSAGE.
function(refuse name news version message)
    generate("${news}" ${version} rc out)
    if(rc EQUAL 0)
        report(${name} "accepted, expected an error with '${message}'")
    else()
        string(FIND "${out}" "${message}" at)
        if(at LESS 0)
            report(${name} "error\n${out}\nlacks '${message}'")
        else()
            message("ok ${name}")
        endif()
    endif()
    set(failures ${failures} PARENT_SCOPE)
endfunction()

set(trailer "\n -- ${maintainer}  ${stamp}\n")

expect(one_release "# News\n\nText that is no item.\n\n## 1.0.0 (2026-12-22)\n\nThe first.\n\n- **One** `a`\n- Two\n" 1.0.0
    "quorlin (1.0.0) unstable; urgency=medium\n\n  * One a\n  * Two\n${trailer}")
# Older releases are dated by their headings (weekdays across a leap day and
# a year boundary), the newest by the date given.
expect(older_releases "## 2.0.0\n\n- b\n\n## 1.1.0 (2024-02-29)\n\n- a\n\n## 1.0.0 (2027-01-01)\n" 2.0.0
    "quorlin (2.0.0) unstable; urgency=medium\n\n  * b\n${trailer}
quorlin (1.1.0) unstable; urgency=medium\n\n  * a\n
 -- ${maintainer}  Thu, 29 Feb 2024 00:00:00 +0000\n
quorlin (1.0.0) unstable; urgency=medium\n\n  * Release 1.0.0.\n
 -- ${maintainer}  Fri, 01 Jan 2027 00:00:00 +0000\n")
# Unreleased items go to the top of the newest entry; continuation lines join
# their item; semicolons and brackets survive; long items wrap at 78 columns (the first line here is exactly 78).
expect(unreleased_and_wrapping
    "## Unreleased\n\n- x; [y]\n  z\n\n## 1.0.0\n\n- 1.0.0word word word word word word word word word word word word word word word\n" 1.0.0
    "quorlin (1.0.0) unstable; urgency=medium\n\n  * Not yet in a release:\n    - x; [y] z
  * 1.0.0word word word word word word word word word word word word word word
    word\n${trailer}")
refuse(version_mismatch "## 1.0.0\n\n- a\n" 1.1.0 "the newest release is 1.0.0, but the project's version is 1.1.0")
refuse(no_release "## Unreleased\n\n- a\n" 1.0.0 "NEWS.md has no release section")
refuse(undated_older_release "## 1.1.0\n\n- a\n\n## 1.0.0\n\n- b\n" 1.1.0 "release 1.0.0 has no date")
refuse(bad_date "## 1.1.0\n\n- a\n\n## 1.0.0 (2026-1-22)\n" 1.1.0 "'2026-1-22' is not a date YYYY-MM-DD")
refuse(other_heading "## Changes\n\n- a\n\n## 1.0.0\n" 1.0.0 "'## Changes' is neither")

# The project's own NEWS.md gives a changelog for its version whose lines fit.
file(READ "${SOURCE_DIR}/NEWS.md" news)
generate("${news}" ${VERSION} rc out)
if(NOT rc EQUAL 0)
    report(project_news "generator failed:\n${out}")
else()
    string(REPLACE ";" "," out "${out}")
    string(REPLACE "\n" ";" lines "${out}")
    set(long "")
    foreach(line IN LISTS lines)
        string(LENGTH "${line}" length)
        if(length GREATER 80)
            string(APPEND long "${line}\n")
        endif()
    endforeach()
    if(long)
        report(project_news "lines longer than 80 columns:\n${long}")
    elseif(NOT out MATCHES "^quorlin \\(${VERSION}\\) unstable")
        report(project_news "the first entry is not for ${VERSION}")
    else()
        message("ok project_news")
    endif()
endif()

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} changelog case(s) failed")
endif()
