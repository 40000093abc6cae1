# Builds the packages twice from the same source, in two fresh build folders a
# few seconds apart, with SOURCE_DATE_EPOCH unset, and compares them byte for
# byte: the Debian package of the release preset and, with WINDOWS on, the
# zip of the windows preset. The second build runs in another time zone. Every file in the Debian package must carry the
# time of the last commit (of doc/changelog's latest entry without git), and
# that date must be read from the changelog where git is not there.
file(REMOVE_RECURSE "${SCRATCH}")
set(clean_env "${CMAKE_COMMAND}" -E env --unset=SOURCE_DATE_EPOCH)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
endfunction()

# Configures, builds and packages the preset in SCRATCH/<preset>-<n>.
function(package preset generator n)
  set(dir "${SCRATCH}/${preset}-${n}")
  if(n EQUAL 2)
    set(clean_env ${clean_env} TZ=KST-9)
  else()
    set(clean_env ${clean_env} TZ=EST+5)
  endif()
  run("configuring ${preset}" ${clean_env} "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${dir}" --preset ${preset})
  run("building ${preset}" ${clean_env} "${CMAKE_COMMAND}" --build "${dir}")
  run("cpack -G ${generator} in ${dir}" ${clean_env} "${CPACK}" -G ${generator} WORKING_DIRECTORY "${dir}")
endfunction()

set(presets "release:DEB:korvandel_${VERSION}_*.deb:korvandel")
if(WINDOWS)
  list(APPEND presets "windows:ZIP:korvandel-${VERSION}-win32.zip:korvandel.exe")
endif()
foreach(n 1 2)
  foreach(entry IN LISTS presets)
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 preset)
    list(GET entry 1 generator)
    package(${preset} ${generator} ${n})
  endforeach()
  if(n EQUAL 1)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 3)
  endif()
endforeach()

foreach(entry IN LISTS presets)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 preset)
  # The package, and the executable as the build leaves it (unstripped).
  list(GET entry 2 package)
  list(GET entry 3 executable)
  foreach(pattern "${package}" "${executable}")
    file(GLOB first "${SCRATCH}/${preset}-1/${pattern}")
    file(GLOB second "${SCRATCH}/${preset}-2/${pattern}")
    list(LENGTH first count1)
    list(LENGTH second count2)
    if(NOT count1 EQUAL 1 OR NOT count2 EQUAL 1)
      message(FATAL_ERROR "expected one ${pattern} in each build of ${preset}: ${first} / ${second}")
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${first}" "${second}" RESULT_VARIABLE differ)
    if(NOT differ EQUAL 0)
      message(FATAL_ERROR "two builds of one source give different files:\n  ${first}\n  ${second}")
    endif()
    file(SHA256 "${first}" sum)
    message(STATUS "${preset} ${pattern}: the same in both builds, sha256 ${sum}")
  endforeach()
endforeach()

# The package's date: the last commit's, or without git the changelog's.
execute_process(COMMAND ${clean_env} "${CMAKE_COMMAND}" -DSOURCE_DIR=${SOURCE_DIR}
                -P "${SOURCE_DIR}/cmake/package_date.cmake" OUTPUT_VARIABLE unused ERROR_VARIABLE date
                ERROR_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY "${SOURCE_DIR}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc EQUAL 0 AND NOT date STREQUAL commit)
  message(FATAL_ERROR "the package date is ${date}, the last commit's is ${commit}")
endif()
file(GLOB deb "${SCRATCH}/release-1/korvandel_${VERSION}_*.deb")
run("dpkg-deb -x" "${DPKG_DEB}" -x "${deb}" "${SCRATCH}/unpacked")
file(GLOB_RECURSE packaged LIST_DIRECTORIES true "${SCRATCH}/unpacked/*")
foreach(path IN LISTS packaged)
  file(TIMESTAMP "${path}" time "%s" UTC)
  if(NOT time STREQUAL date)
    message(FATAL_ERROR "${path} is dated ${time}, not ${date}")
  endif()
endforeach()

# Without git, the date of the changelog's latest entry, as date(1) reads it.
file(MAKE_DIRECTORY "${SCRATCH}/no-git/doc")
file(COPY "${SOURCE_DIR}/doc/changelog" DESTINATION "${SCRATCH}/no-git/doc")
file(STRINGS "${SOURCE_DIR}/doc/changelog" trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^.*>  " "" trailer "${trailer}")
execute_process(COMMAND date -d "${trailer}" +%s OUTPUT_VARIABLE want OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${clean_env} "${CMAKE_COMMAND}" -DSOURCE_DIR=${SCRATCH}/no-git
                -P "${SOURCE_DIR}/cmake/package_date.cmake" ERROR_VARIABLE got ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT got STREQUAL want OR want STREQUAL "")
  message(FATAL_ERROR "without git the package date is ${got}, the changelog's (${trailer}) is ${want}")
endif()
message(STATUS "packages dated ${date}; without git ${got} (${trailer})")
