#!/usr/bin/env bash
# Checks that each manual page renders without a single warning, both through
# groff with every warning on and through man as a user would read it, that
# mandb can read its NAME line, and that it has the sections a page needs.
#
# Usage: check_man_pages.sh PAGE...
set -euo pipefail

for tool in groff man lexgrog; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (groff-base, man-db)"; exit 77; }
done

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
sections=(NAME SYNOPSIS DESCRIPTION "EXIT STATUS" DIAGNOSTICS EXAMPLES "SEE ALSO")

for page in "$@"; do
  name=$(basename "$page" .1)
  warnings=$(groff -man -ww -z "$page" 2>&1) || fail "$name: groff failed"
  [ -z "$warnings" ] || fail "$name: groff -ww: $warnings"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
    fail "$name: man -l failed"
  [ -z "$warnings" ] || fail "$name: man --warnings: $warnings"
  whatis=$(lexgrog "$page") || fail "$name: lexgrog cannot read the NAME section"
  [[ $whatis == *"\"$name - "* ]] || fail "$name: NAME line reads $whatis"
  for section in "${sections[@]}"; do
    grep -qx "\\.SH \"\\?$section\"\\?" "$page" || fail "$name: no $section section"
  done
done
exit "$failed"
