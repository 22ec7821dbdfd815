# Read by cpack before it packs: the time every file and archive member
# carries is SOURCE_DATE_EPOCH, the time of the last commit unless the
# caller has set it, so that the same commit packs to the same bytes
# whenever and wherever it is built.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  if(EXISTS "${CPACK_TESTREN_SOURCE_DIR}/.git")
    find_program(TESTREN_GIT git)
    if(NOT TESTREN_GIT)
      message(FATAL_ERROR "git not found: the packages carry the time of "
              "the last commit in ${CPACK_TESTREN_SOURCE_DIR} (Debian: git); "
              "or set SOURCE_DATE_EPOCH")
    endif()
    # git refuses a checkout that another user owns ("dubious ownership"),
    # as when root packs a user's clone.  The build has run this
    # checkout's own code already, so git is told to trust it as well.
    # The repository is named, not looked for: a broken .git must not send
    # git on to a repository around the source.
    execute_process(
      COMMAND ${TESTREN_GIT} -c safe.directory=*
              "--git-dir=${CPACK_TESTREN_SOURCE_DIR}/.git" log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_VARIABLE git_error ERROR_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "cannot read the time of the last commit in "
              "${CPACK_TESTREN_SOURCE_DIR}, which the packages carry; git "
              "said: ${git_error}; or set SOURCE_DATE_EPOCH")
    endif()
  else()
    # Not a git checkout (an unpacked source archive): a fixed time,
    # 2026-01-01 00:00 UTC.
    set(epoch 1767225600)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
