# The presets on a machine without the test packages (GoogleTest, Google
# Benchmark and Python hidden from find_package):
#  - release configures and builds the tool, its manual page and package
#    files only, without -Werror, and converts the shipped example;
#  - dev stops at configure with one error that names libgtest-dev.
file(REMOVE_RECURSE "${SCRATCH}")
set(hide -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
         -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON --no-warn-unused-cli)

set(tool "${SCRATCH}/release")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${tool}" --preset release ${hide}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the release preset does not configure without the test packages:\n${out}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${tool}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the release preset does not build:\n${out}")
endif()
foreach(built korvandel korvandel.1.gz changelog.gz copyright)
  if(NOT EXISTS "${tool}/${built}")
    message(FATAL_ERROR "the release preset did not build ${built}")
  endif()
endforeach()
foreach(extra tests bench)
  if(EXISTS "${tool}/${extra}")
    message(FATAL_ERROR "the release preset builds ${extra}")
  endif()
endforeach()
file(READ "${tool}/build.ninja" rules)
if(rules MATCHES "-Werror[ \n]")
  message(FATAL_ERROR "the release preset builds with -Werror")
endif()
execute_process(COMMAND "${tool}/korvandel" "${SOURCE_DIR}/examples/records.dat" "${tool}/records.out"
                RESULT_VARIABLE rc OUTPUT_QUIET)
file(READ "${tool}/records.out" got HEX)
file(READ "${SOURCE_DIR}/examples/records.expected" want HEX)
if(NOT rc EQUAL 0 OR NOT got STREQUAL want)
  message(FATAL_ERROR "the example does not convert: status ${rc}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${SCRATCH}/dev" --preset dev ${hide}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "CMake Error" errors "${err}")
list(LENGTH errors count)
if(rc EQUAL 0 OR NOT count EQUAL 1 OR NOT err MATCHES "libgtest-dev")
  message(FATAL_ERROR "the dev preset without GoogleTest should fail with one error naming libgtest-dev; "
                      "status ${rc}, ${count} errors:\n${err}")
endif()
message(STATUS "release preset: tool only; dev preset without GoogleTest:\n${err}")
