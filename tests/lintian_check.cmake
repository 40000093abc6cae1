# Runs lintian on the package that deb_package made; any error or warning tag
# fails. lintian missing: skipped (the test's SKIP_REGULAR_EXPRESSION; with
# KORVANDEL_REQUIRE_ALL the configure step fails instead).
if(NOT LINTIAN)
  message("lintian not found (Debian package lintian): the package is not checked")
  return()
endif()
file(GLOB debs "${SCRATCH}/korvandel_${VERSION}_*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one korvandel_${VERSION}_*.deb in ${SCRATCH}, found: ${debs}")
endif()
# The package checked is the one with the batch program and its manual page.
execute_process(COMMAND "${DPKG_DEB}" -c ${debs} OUTPUT_VARIABLE listing)
foreach(path ./usr/bin/korvandel-batch ./usr/share/man/man1/korvandel-batch.1.gz)
  string(FIND "${listing}" " ${path}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${path} is not in the package lintian is to check:\n${listing}")
  endif()
endforeach()
execute_process(COMMAND "${LINTIAN}" -I --pedantic ${debs}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "lintian ${debs} (status ${rc}):\n${out}${err}")
if(out MATCHES "(^|\n)[EW]: ")
  message(FATAL_ERROR "lintian reports errors or warnings")
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lintian failed with status ${rc}")
endif()
