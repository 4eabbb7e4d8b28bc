#!/usr/bin/env bash
# Checks that each manual page renders without a single warning, both through
# groff with every warning on and through man as a user would read it, that
# mandb can read its NAME line, and that it has the sections a page needs.
#
# Usage: check_man_pages.sh PAGE...
set -euo pipefail

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"
require_tools groff man lexgrog

# Every fault of every page is reported before the check fails.
failed=0
fault() { echo "FAIL: $*" >&2; failed=1; }
sections=(NAME SYNOPSIS DESCRIPTION "EXIT STATUS" DIAGNOSTICS EXAMPLES "SEE ALSO")

for page in "$@"; do
  name=$(basename "$page" .1)
  warnings=$(groff -man -ww -z "$page" 2>&1) || fault "$name: groff failed"
  [ -z "$warnings" ] || fault "$name: groff -ww: $warnings"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
    fault "$name: man -l failed"
  [ -z "$warnings" ] || fault "$name: man --warnings: $warnings"
  whatis=$(lexgrog "$page") || fault "$name: lexgrog cannot read the NAME section"
  [[ $whatis == *"\"$name - "* ]] || fault "$name: NAME line reads $whatis"
  for section in "${sections[@]}"; do
    grep -qx "\\.SH \"\\?$section\"\\?" "$page" || fault "$name: no $section section"
  done
done
exit "$failed"
