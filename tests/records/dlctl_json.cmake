# Runs `dlctl json ARGS < INPUT` and compares its output (stdout, or stderr when the
# command fails) and exit code with EXPECTED and EXPECTED_RC.
separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${DLCTL} json ${args} INPUT_FILE ${INPUT} OUTPUT_VARIABLE out
                ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL EXPECTED_RC)
  message(FATAL_ERROR "exit code ${rc}, expected ${EXPECTED_RC}; stderr: ${err}")
endif()
if(rc EQUAL 0)
  set(got "${out}")
else()
  set(got "${err}")
endif()
file(READ ${EXPECTED} want)
if(NOT got STREQUAL want)
  message(FATAL_ERROR "output differs\n got: ${got}\nwant: ${want}")
endif()
