# testren must do its renames itself: it may not even link against a way
# to start another process.
execute_process(COMMAND "${NM}" -D --undefined-only "${BINARY}"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status ERROR_QUIET)
# A static program has no dynamic symbols, and a Mach-O image no separate
# dynamic table: a way to start a process then stands in its own symbol
# table, linked in whole or (Mach-O) named with a leading underscore.
if(NOT status EQUAL 0 OR symbols STREQUAL "")
  execute_process(COMMAND "${NM}" "${BINARY}"
                  OUTPUT_VARIABLE symbols ERROR_VARIABLE errors
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR symbols STREQUAL "")
    message(FATAL_ERROR "${NM} could not read the symbols of ${BINARY}: "
            "${errors}")
  endif()
endif()
string(REGEX MATCHALL
  "[ \t]_?(system|popen|fork|vfork|clone|clone3|execl|execle|execlp|execv|execve|execvp|execvpe|fexecve|posix_spawn|posix_spawnp)(@[^\n]*)?\n"
  found "${symbols}")
if(found)
  message(FATAL_ERROR "testren can start processes: ${found}")
endif()
message(STATUS "testren links no way to start a process")
