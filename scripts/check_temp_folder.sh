#!/usr/bin/env bash
# Refuses, once and before anything is built or run, a temporary folder
# (TMPDIR) whose name the tests cannot use: the runtime's file names take a
# backslash as a folder separator, and a typed name, the programs' messages
# and the tests' records end at a line end. The test programs refuse it too
# (testing/temp_path.h), each with the same reason.
dir=${TMPDIR:-}
refuse() {
  printf 'The temporary folder "%s" (TMPDIR) holds %s: %s, so the tests cannot use it. Pick a temporary folder without %s, e.g. TMPDIR=/tmp.\n' \
    "${dir//$'\n'/\\n}" "$1" "$2" "$1" >&2
  exit 1
}
case $dir in
  *\\*) refuse 'a backslash (\)' "the runtime's file names take it as a folder separator" ;;
  *$'\n'*) refuse 'a line end' "a typed name ends at it, and so do the lines of the programs' messages and of the tests' records" ;;
esac
exit 0
