# Compresses IN into OUT as Debian wants it: best compression, no file name,
# no time stamp (gzip -9n), so that the result depends on the content alone.
execute_process(COMMAND "${GZIP}" -9n -c "${IN}" OUTPUT_FILE "${OUT}.tmp" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${IN}: ${rc}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
