# Makes a fresh folder of three test pairs and a stray file, runs testren
# in it with the count 3, and shows the names before and after.
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
foreach(k 0 1 2)
  file(WRITE "${FOLDER}/test1-${k}.in" "input ${k}\n")
  file(WRITE "${FOLDER}/test1-${k}.out" "output ${k}\n")
endforeach()
file(WRITE "${FOLDER}/notes.txt" "not a test file\n")

function(show heading)
  file(GLOB names RELATIVE "${FOLDER}" "${FOLDER}/*" "${FOLDER}/.*")
  list(SORT names)
  list(JOIN names "  " names)
  message(STATUS "${heading}: ${names}")
endfunction()

show("before")
file(WRITE "${FOLDER}.count" "3\n")
message(STATUS "running: echo 3 | testren   (in ${FOLDER})")
execute_process(COMMAND "${TESTREN}" WORKING_DIRECTORY "${FOLDER}"
                INPUT_FILE "${FOLDER}.count" RESULT_VARIABLE status)
file(REMOVE "${FOLDER}.count")
show("after")
message(STATUS "exit status: ${status}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "testren failed")
endif()
