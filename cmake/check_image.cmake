# Checks that file(1) says of IMAGE what the regular expression FORMAT
# expects: the right kind of executable for the right machine.
execute_process(COMMAND "${FILE}" -b "${IMAGE}"
                OUTPUT_VARIABLE said OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT said MATCHES "${FORMAT}")
  message(FATAL_ERROR "${IMAGE} is \"${said}\", not \"${FORMAT}\"")
endif()
message(STATUS "${IMAGE}: ${said}")
