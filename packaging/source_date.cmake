# Read by cpack before it packs: the time every file and archive member
# carries is SOURCE_DATE_EPOCH, the time of the last commit unless the
# caller has set it, so that the same commit packs to the same bytes
# whenever and wherever it is built.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(
    COMMAND git -C "${CPACK_TESTREN_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
  # Outside a git checkout (an unpacked source archive): a fixed time,
  # 2026-01-01 00:00 UTC.
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    set(epoch 1767225600)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
