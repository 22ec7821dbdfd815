# shellcheck shell=bash
# Sourced by the power-cut tests: folder_across_blocks ROOT NAME makes the
# folder NAME in ROOT, the root of a fresh filesystem, after four files of
# one short name each, as a user's stick holds other things beside a
# folder of tests. On exFAT, whose fresh root begins with three entries
# (the label, the bitmap, the upcase table), the folder's set of three then
# takes entries 15 to 17, across the root's first two 512-byte blocks, so
# that a write of its times can be torn; a FAT folder's entry is one.
folder_across_blocks() {
  local n
  for n in 1 2 3 4; do
    printf 'other\n' >"$1/F$n" || return 1
  done
  mkdir "$1/$2"
}
