# GoogleTest for the unit and end-to-end tests: the build machine's own,
# or, when cross-compiling, one built from its sources for the target.
if(CMAKE_CROSSCOMPILING)
  set(TESTREN_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
      "GoogleTest's sources, built for the target when cross-compiling")
  if(NOT EXISTS ${TESTREN_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest's sources not found in "
            "${TESTREN_GOOGLETEST_SOURCE}: the tests cannot do without them "
            "(Debian: googletest); -DBUILD_TESTING=OFF builds testren alone")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "")
  set(INSTALL_GTEST OFF CACHE BOOL "")
  add_subdirectory(${TESTREN_GOOGLETEST_SOURCE} googletest EXCLUDE_FROM_ALL
                   SYSTEM)
else()
  find_package(GTest)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest not found: the tests cannot do without "
            "it (Debian: libgtest-dev); -DBUILD_TESTING=OFF builds testren "
            "alone")
  endif()
endif()
include(GoogleTest)

# Where they cannot run, the test programs are only built (and their
# images checked).  Under an emulator (the 64-bit ARM build through
# qemu-user) the tests take a few times as long.
set(TESTREN_TEST_TIMEOUT 180 CACHE STRING "Seconds each test may take")
function(testren_discover_tests target)
  if(NOT TESTREN_COMPILE_ONLY)
    # Together the quick set, under a minute: ctest -L quick.
    gtest_discover_tests(${target} PROPERTIES TIMEOUT ${TESTREN_TEST_TIMEOUT}
                         LABELS quick)
    # A test program not built lists no tests: the quick set says so and
    # fails, rather than passing without them.
    add_test(NAME ${target}_is_built
      COMMAND sh -c "test -x \"$1\" || { echo \"$1 is not built: cmake --build first, or cmake --workflow --preset quick\"; exit 1; }"
              sh $<TARGET_FILE:${target}>)
    set_tests_properties(${target}_is_built PROPERTIES LABELS quick)
  endif()
endfunction()
