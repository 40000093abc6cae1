# Builds the packages twice from the same source, in two fresh build folders a
# few seconds apart and in two time zones, with SOURCE_DATE_EPOCH unset, and
# compares them byte for byte: the Debian package of the release preset and,
# with WINDOWS on, the zip of the windows preset, the SHA256SUMS beside each,
# and the executables the builds leave (korvandel and korvandel-batch). Then packages the second build again under umask 077: the zip
# and the Debian package's contents (its data and control archives) are still
# the same, every folder in it 0755. Every file in the Debian package carries
# the time of the last commit, and without git the date of doc/changelog's
# latest entry is taken.
file(REMOVE_RECURSE "${SCRATCH}")
set(clean_env "${CMAKE_COMMAND}" -E env --unset=SOURCE_DATE_EPOCH)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
endfunction()

function(same first second)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${first}" "${second}" RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "two builds of one source give different files:\n  ${first}\n  ${second}")
  endif()
endfunction()

# The one file that matches the pattern in the folder, in out.
function(one folder pattern out)
  file(GLOB found "${folder}/${pattern}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one ${pattern} in ${folder}, found: ${found}")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(presets "release:DEB:korvandel_${VERSION}_*.deb:korvandel,korvandel-batch")
if(WINDOWS)
  list(APPEND presets "windows:ZIP:korvandel-${VERSION}-win32.zip:korvandel.exe,korvandel-batch.exe")
endif()

foreach(n 1 2)
  if(n EQUAL 1)
    set(env ${clean_env} TZ=EST+5)
  else()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 3)
    set(env ${clean_env} TZ=KST-9)
  endif()
  foreach(entry IN LISTS presets)
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 preset)
    list(GET entry 1 generator)
    set(dir "${SCRATCH}/${preset}-${n}")
    run("configuring ${preset}" ${env} "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${dir}" --preset ${preset})
    run("building ${preset}" ${env} "${CMAKE_COMMAND}" --build "${dir}")
    run("cpack -G ${generator} in ${dir}" ${env} "${CPACK}" -G ${generator} WORKING_DIRECTORY "${dir}")
  endforeach()
endforeach()

foreach(entry IN LISTS presets)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 preset)
  list(GET entry 1 generator)
  list(GET entry 2 package)
  list(GET entry 3 executables)
  string(REPLACE "," ";" executables "${executables}")
  foreach(pattern "${package}" SHA256SUMS ${executables})
    one("${SCRATCH}/${preset}-1" "${pattern}" first)
    one("${SCRATCH}/${preset}-2" "${pattern}" second)
    same("${first}" "${second}")
    file(SHA256 "${first}" sum)
    message(STATUS "${preset} ${pattern}: the same in both builds, sha256 ${sum}")
  endforeach()

  # Packaged again under umask 077. (cpack gives the members of the .deb's own
  # archive the umask's modes, which dpkg does not read: its contents are
  # compared there.)
  set(umask_dir "${SCRATCH}/${preset}-umask")
  run("cpack -G ${generator} under umask 077" sh -c "umask 077 && exec \"$@\"" sh ${clean_env}
      "${CPACK}" -G ${generator} -B "${umask_dir}" WORKING_DIRECTORY "${SCRATCH}/${preset}-2")
  one("${SCRATCH}/${preset}-1" "${package}" first)
  one("${umask_dir}" "${package}" second)
  if(generator STREQUAL "DEB")
    foreach(part fsys ctrl)
      foreach(which first second)
        execute_process(COMMAND "${DPKG_DEB}" --${part}-tarfile "${${which}}"
                        OUTPUT_FILE "${SCRATCH}/${which}.${part}.tar" RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
          message(FATAL_ERROR "dpkg-deb --${part}-tarfile ${${which}} failed: ${rc}")
        endif()
      endforeach()
      same("${SCRATCH}/first.${part}.tar" "${SCRATCH}/second.${part}.tar")
    endforeach()
    execute_process(COMMAND "${DPKG_DEB}" -c "${second}" OUTPUT_VARIABLE listing)
    string(REGEX MATCHALL "(^|\n)d[^\n]*" folders "${listing}")
    foreach(folder IN LISTS folders)
      if(NOT folder MATCHES "^\n?drwxr-xr-x ")
        message(FATAL_ERROR "packaged under umask 077, a folder is not 0755: ${folder}")
      endif()
    endforeach()
  else()
    same("${first}" "${second}")
  endif()
  message(STATUS "${preset} ${package}: the same when packaged under umask 077")
endforeach()

# The package's date: the last commit's, or without git the changelog's.
execute_process(COMMAND ${clean_env} "${CMAKE_COMMAND}" -DSOURCE_DIR=${SOURCE_DIR}
                -P "${SOURCE_DIR}/cmake/package_date.cmake" OUTPUT_QUIET ERROR_VARIABLE date
                ERROR_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND git rev-parse --show-toplevel WORKING_DIRECTORY "${SOURCE_DIR}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc EQUAL 0)
  file(REAL_PATH "${top}" top)
  file(REAL_PATH "${SOURCE_DIR}" source)
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY "${SOURCE_DIR}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(rc EQUAL 0 AND top STREQUAL source AND NOT date STREQUAL commit)
  message(FATAL_ERROR "the package date is ${date}, the last commit's is ${commit}")
endif()
one("${SCRATCH}/release-1" "korvandel_${VERSION}_*.deb" deb)
run("dpkg-deb -x" "${DPKG_DEB}" -x "${deb}" "${SCRATCH}/unpacked")
file(GLOB_RECURSE packaged LIST_DIRECTORIES true "${SCRATCH}/unpacked/*")
foreach(path IN LISTS packaged)
  file(TIMESTAMP "${path}" time "%s" UTC)
  if(NOT time STREQUAL date)
    message(FATAL_ERROR "${path} is dated ${time}, not ${date}")
  endif()
endforeach()

# Without git, the date of the changelog's latest entry, as date(1) reads it.
# (The copy lies inside the source's checkout, whose commit must not be taken.)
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
