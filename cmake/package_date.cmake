# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE): sets
# SOURCE_DATE_EPOCH, unless the environment already sets it, to the time of
# the last commit of the source tree, or, where there is no git or the source
# is not a git checkout of its own, to the date of the latest entry of
# doc/changelog. cpack then gives every file and member of the package that
# time and writes no time of its own, so that two packagings of one commit
# are byte for byte the same.
#
# cmake -DSOURCE_DIR=... -P package_date.cmake prints the time it would set.

if(NOT DEFINED SOURCE_DIR)
  set(SOURCE_DIR "${CPACK_KORVANDEL_SOURCE_DIR}")
endif()

# The seconds since 1970 of a changelog trailer's date, "Fri, 18 Dec 2026
# 12:00:00 +0000" (RFC 5322, as dpkg wants it), in out; fails on any other form.
function(korvandel_changelog_time changelog out)
  file(STRINGS "${changelog}" trailer REGEX "^ -- " LIMIT_COUNT 1)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  if(NOT trailer MATCHES
     "  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([+-])([0-9][0-9])([0-9][0-9])$")
    message(FATAL_ERROR "${changelog}: no date in the latest entry's trailer: ${trailer}")
  endif()
  foreach(part 1 2 3 4 5 6 7 8 9)
    set(field${part} "${CMAKE_MATCH_${part}}")
  endforeach()
  list(FIND months ${field2} month)
  if(month EQUAL -1)
    message(FATAL_ERROR "${changelog}: unknown month ${field2}")
  endif()
  # Numbers with a leading zero, for math(EXPR).
  foreach(part 1 3 4 5 6 8 9)
    string(REGEX REPLACE "^0+([0-9])" "\\1" field${part} "${field${part}}")
  endforeach()
  set(day ${field1})
  set(sign "${field7}")
  # Days since 1970-01-01 of a civil date, in a year that starts on 1 March
  # (so that the leap day is the year's last).
  set(year ${field3})
  if(month LESS 2)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR shifted "(${month} + 10) % 12")
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${shifted} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  math(EXPR seconds "${days} * 86400 + ${field4} * 3600 + ${field5} * 60 + ${field6}
                     - (${sign}1) * (${field8} * 3600 + ${field9} * 60)")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch "")
  find_program(KORVANDEL_GIT git)
  if(KORVANDEL_GIT)
    # Only a checkout of this source tree itself, not a repository that an
    # unpacked source tree happens to lie in.
    execute_process(COMMAND "${KORVANDEL_GIT}" rev-parse --show-toplevel WORKING_DIRECTORY "${SOURCE_DIR}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${SOURCE_DIR}" source)
      if(top STREQUAL source)
        execute_process(COMMAND "${KORVANDEL_GIT}" log -1 --format=%ct WORKING_DIRECTORY "${SOURCE_DIR}"
                        RESULT_VARIABLE rc OUTPUT_VARIABLE epoch ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT rc EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
          set(epoch "")
        endif()
      endif()
    endif()
  endif()
  if(epoch STREQUAL "")
    korvandel_changelog_time("${SOURCE_DIR}/doc/changelog" epoch)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
# A zip holds its times as local time too: make that UTC, so that the zip does
# not depend on the time zone of the machine that makes it.
set(ENV{TZ} UTC0)
if(CMAKE_SCRIPT_MODE_FILE AND NOT CPACK_GENERATOR)
  message("$ENV{SOURCE_DATE_EPOCH}")
endif()
