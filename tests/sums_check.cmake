# check_sums(PACKAGE): the SHA256SUMS file beside PACKAGE holds one line, the
# package's checksum and its name, as the packaging step writes it.
function(check_sums package)
  get_filename_component(folder "${package}" DIRECTORY)
  get_filename_component(name "${package}" NAME)
  file(SHA256 "${package}" sum)
  if(NOT EXISTS "${folder}/SHA256SUMS")
    message(FATAL_ERROR "no SHA256SUMS beside ${package}")
  endif()
  file(READ "${folder}/SHA256SUMS" sums)
  if(NOT sums STREQUAL "${sum}  ${name}\n")
    message(FATAL_ERROR "SHA256SUMS holds:\n${sums}\nexpected: ${sum}  ${name}")
  endif()
endfunction()
