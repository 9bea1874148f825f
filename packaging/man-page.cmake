# Writes a program's manual page, made by help2man from its --help and
# --version output and the sections of an include file, compressed as
# Debian wants it (gzip -9n: no name or time stamp inside):
#   cmake -DHELP2MAN=<help2man> -DGZIP=<gzip> -DPROGRAM=<program> -DINCLUDE=<file.h2m>
#         -DOUTPUT=<page.1.gz> -P man-page.cmake
execute_process(COMMAND "${HELP2MAN}" --no-info --section=1 --source=Vantrel
                        "--manual=Vantrel Dispatcher" "--include=${INCLUDE}"
                        "--output=${OUTPUT}.tmp" "${PROGRAM}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "help2man ${PROGRAM} failed: ${rc}")
endif()
execute_process(COMMAND "${GZIP}" -9n -c "${OUTPUT}.tmp"
                OUTPUT_FILE "${OUTPUT}.gz.tmp"
                RESULT_VARIABLE rc)
file(REMOVE "${OUTPUT}.tmp")
if(NOT rc EQUAL 0)
  file(REMOVE "${OUTPUT}.gz.tmp")
  message(FATAL_ERROR "gzip ${OUTPUT} failed: ${rc}")
endif()
file(RENAME "${OUTPUT}.gz.tmp" "${OUTPUT}")
