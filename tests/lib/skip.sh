# shellcheck shell=bash
# Sourced by the tests that need root, FUSE, loop devices or the emulated
# machine: skip REASON says why the machine cannot run the test and exits
# with $skip_status (77 unless the test sets it), which CTest reports as
# skipped.  With TESTREN_FS_IMAGES=required in the environment (CI sets
# it), the test fails instead.
skip() {
  if [[ ${TESTREN_FS_IMAGES:-} == required ]]; then
    echo "FAIL: $* (TESTREN_FS_IMAGES=required)"
    exit 1
  fi
  echo "SKIPPED: $*"
  exit "${skip_status:-77}"
}
