# testren must do its renames itself: it may not even link against a way
# to start another process.
execute_process(COMMAND "${NM}" -D --undefined-only "${BINARY}"
                OUTPUT_VARIABLE symbols ERROR_VARIABLE errors
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${BINARY}: ${errors}")
endif()
# A static program has no dynamic symbols; a way to start a process would
# be linked into it whole and stand in its own symbol table.
if(symbols STREQUAL "")
  execute_process(COMMAND "${NM}" "${BINARY}"
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR symbols STREQUAL "")
    message(FATAL_ERROR "${NM} found no symbols in ${BINARY}")
  endif()
endif()
string(REGEX MATCHALL
  "[ \t](system|popen|fork|vfork|clone|clone3|execl|execle|execlp|execv|execve|execvp|execvpe|fexecve|posix_spawn|posix_spawnp)(@[^\n]*)?\n"
  found "${symbols}")
if(found)
  message(FATAL_ERROR "testren can start processes: ${found}")
endif()
message(STATUS "testren links no way to start a process")
