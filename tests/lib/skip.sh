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

# machine_status STATUS WHAT: what a test makes of the exit status of
# tests/emulated/qemu-machine.sh, which has printed its reason above.  It
# returns on 0; skips on 125, the machine cannot be had here; fails on 124
# and 126, the machine was had and ran out of time or failed, which is
# never a skip; and fails with WHAT on any other status, COMMAND's own.
machine_status() {
  case $1 in
    0) return 0 ;;
    124) echo "FAIL: the emulated machine did not finish in time (see above)" ;;
    125) skip "the emulated machine cannot be had here (see above)" ;;
    126) echo "FAIL: the emulated machine failed (see above)" ;;
    *) echo "FAIL: $2" ;;
  esac
  exit 1
}
