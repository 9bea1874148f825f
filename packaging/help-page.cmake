# Writes the program's generated help page to a file:
#   cmake -DPROGRAM=<vtdispatcher> -DOUTPUT=<file> -P help-page.cmake
execute_process(COMMAND "${PROGRAM}" --help-destinations
                OUTPUT_FILE "${OUTPUT}.tmp"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "${PROGRAM} --help-destinations failed: ${rc}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
