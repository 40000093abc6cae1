# Makes the Windows download with cpack -G ZIP from the Windows build folder
# into a scratch folder and checks what it holds: one folder with
# korvandel.exe, korvandel-batch.exe, LICENSE.txt and README.txt, nothing
# else, the text files with CR LF line ends, each executable with its version
# resource and manifest; and the SHA256SUMS beside the zip.
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(COMMAND "${CPACK}" -G ZIP --config "${WINDOWS_BUILD_DIR}/CPackConfig.cmake" -B "${SCRATCH}"
                WORKING_DIRECTORY "${WINDOWS_BUILD_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${out}")
endif()
set(zip "${SCRATCH}/korvandel-${VERSION}-win32.zip")
if(NOT EXISTS "${zip}")
  file(GLOB made "${SCRATCH}/*.zip")
  message(FATAL_ERROR "no ${zip}; cpack made: ${made}")
endif()
file(MAKE_DIRECTORY "${SCRATCH}/unpacked")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${zip}" WORKING_DIRECTORY "${SCRATCH}/unpacked" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the zip does not unpack: ${rc}")
endif()
file(GLOB_RECURSE held LIST_DIRECTORIES true RELATIVE "${SCRATCH}/unpacked" "${SCRATCH}/unpacked/*")
list(SORT held)
set(top "korvandel-${VERSION}-win32")
if(NOT held STREQUAL "${top};${top}/LICENSE.txt;${top}/README.txt;${top}/korvandel-batch.exe;${top}/korvandel.exe")
  message(FATAL_ERROR "the zip holds: ${held}")
endif()
set(unpacked "${SCRATCH}/unpacked/${top}")
# SHA256SUMS beside the zip.
include(${CMAKE_CURRENT_LIST_DIR}/sums_check.cmake)
check_sums("${zip}")

# A text's UTF-16 (little-endian) bytes as hexadecimal text, in out.
function(utf16_hex text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()
# VS_FIXEDFILEINFO's file and product version, the project's four numbers
# (VERSION_DOTTED), each as two 32-bit little-endian words (a.b, c.d), as
# hexadecimal text.
string(REPLACE "." ";" numbers "${VERSION_DOTTED}")
set(words "")
foreach(pair "0;1" "2;3")
  list(GET pair 0 high)
  list(GET pair 1 low)
  list(GET numbers ${high} high)
  list(GET numbers ${low} low)
  math(EXPR word "(${high} << 16) | ${low}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" word "${word}")
  string(LENGTH "${word}" digits)
  while(digits LESS 8)
    string(PREPEND word "0")
    math(EXPR digits "${digits} + 1")
  endwhile()
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" word "${word}")
  string(APPEND words "${word}")
endforeach()
# A 16-bit little-endian field at a byte offset of the executable, from its
# hexadecimal text exe, in out.
function(le16 at out)
  math(EXPR digit "${at} * 2")
  string(SUBSTRING "${exe}" ${digit} 4 hex)
  string(SUBSTRING "${hex}" 0 2 low)
  string(SUBSTRING "${hex}" 2 2 high)
  math(EXPR value "0x${high}${low}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()
# Each executable: its version resource (each of its strings, in UTF-16, after
# its name, with the banner's values), its manifest, its header's versions.
foreach(program korvandel korvandel-batch)
  file(READ "${unpacked}/${program}.exe" head LIMIT 2 HEX)
  if(NOT head STREQUAL "4d5a")
    message(FATAL_ERROR "${program}.exe is not a Windows executable")
  endif()
  # The version resource: each of its strings, in UTF-16, after its name, with
  # the values that the project gives the banner (CMakeLists.txt: VERSION,
  # BUILD, PRODUCT, COPYRIGHT); its fixed part's file and product versions;
  # and the manifest, as text, with its version (VERSION_DOTTED).
  file(READ "${unpacked}/${program}.exe" exe HEX)
  foreach(entry "ProductName=${PRODUCT}" "OriginalFilename=${program}.exe" "InternalName=${program}"
                "ProductVersion=${VERSION}" "FileVersion=${VERSION} (${BUILD})" "LegalCopyright=${COPYRIGHT}")
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 value)
    utf16_hex("${name}" name_hex)
    utf16_hex("${value}" value_hex)
    # The name, its terminating zero, padding to 32 bits, then the value.
    if(NOT exe MATCHES "${name_hex}0000(0000)?${value_hex}0000")
      message(FATAL_ERROR "${program}.exe has no version string ${name} = ${value}")
    endif()
  endforeach()
  # VS_FIXEDFILEINFO: its signature, its structure version, then the file's
  # and the product's version.
  if(NOT exe MATCHES "bd04effe00000100${words}${words}")
    message(FATAL_ERROR "${program}.exe's fixed version is not ${VERSION_DOTTED} (file and product)")
  endif()
  foreach(needed "<ws2:longPathAware>true</ws2:longPathAware>" "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
                 "{e2011457-1546-43c5-a5fe-008deee3d3f0}" "level=\"asInvoker\""
                 "name=\"${program}\" version=\"${VERSION_DOTTED}\"")
    string(HEX "${needed}" needed_hex)
    string(FIND "${exe}" "${needed_hex}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${program}.exe has no manifest with ${needed}")
    endif()
  endforeach()
  # The header's operating system and subsystem versions: 6.0 (Vista), as the
  # manifest's first supported system.
  le16(60 pe)  # e_lfanew, whose high half is 0 in an executable this small
  math(EXPR optional "${pe} + 24")
  foreach(field "40;operating system" "48;subsystem")
    list(GET field 0 offset)
    list(GET field 1 what)
    math(EXPR major_at "${optional} + ${offset}")
    math(EXPR minor_at "${major_at} + 2")
    le16(${major_at} major)
    le16(${minor_at} minor)
    if(NOT "${major}.${minor}" STREQUAL "6.0")
      message(FATAL_ERROR "${program}.exe's header gives ${what} version ${major}.${minor}, not 6.0")
    endif()
  endforeach()
endforeach()
# Fails unless every line of the file ends in CR LF; gives its text.
# (file(READ) drops the CRs, so the line ends are checked on the bytes.)
function(read_crlf_text path out)
  file(READ "${path}" bytes HEX)
  string(REGEX REPLACE "(..)" "\\1 " bytes "${bytes}")
  string(REPLACE "0d 0a " "" bare "${bytes}")
  if(bare MATCHES "(^| )0a " OR NOT bytes MATCHES "0d 0a $")
    message(FATAL_ERROR "${path} has a line that does not end in CR LF")
  endif()
  file(READ "${path}" text)
  string(REPLACE "\r" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# LICENSE.txt is the project's, line for line.
read_crlf_text("${unpacked}/LICENSE.txt" license)
file(READ "${SOURCE_DIR}/LICENSE" source)
if(NOT license STREQUAL source)
  message(FATAL_ERROR "LICENSE.txt in the zip is not the project's")
endif()
# README.txt: the points a Windows user needs.
read_crlf_text("${unpacked}/README.txt" readme)
foreach(needed "korvandel.exe \"C:\\\\[^\"]* [^\"]*\" \"C:\\\\" "%ERRORLEVEL%" "-4 " "chcp 28591" "ISO 8859-1"
               "korvandel-batch.exe C:\\\\Data\\\\in C:\\\\Data\\\\out" "--resume" "korvandel-batch.tsv"
               "chcp 1252" "Get-Content -Encoding Latin1" "LICENSE.txt"
               "certutil -hashfile korvandel-${VERSION}-win32.zip SHA256" "Get-FileHash korvandel-${VERSION}-win32.zip"
               "SHA256SUMS" "--help \\(or /\\?\\)" "The report is UTF-8" "logs are[\r\n ]+Latin-1"
               "\"C:\\\\my src\\\\\\\\\"" "doubled" "NUL.txt.rec" "same output as a/x.rec")
  if(NOT readme MATCHES "${needed}")
    message(FATAL_ERROR "README.txt lacks ${needed}")
  endif()
endforeach()
message(STATUS "${zip}: ${held}")
