#!/bin/sh
# man_test.sh PAGE [EXECUTABLE]: renders the man page PAGE with every groff warning on and
# fails on any warning; with EXECUTABLE, also fails when an option that its --help prints is
# missing from the page. Exits 77 (skipped) where groff is not installed, or 1 when
# REPAIR_REQUIRE_TOOLS is set.
page=$1
exe=$2
if ! command -v groff >/dev/null 2>&1; then
  echo "groff is not installed (apt-get install groff)"
  [ -n "${REPAIR_REQUIRE_TOOLS:-}" ] && exit 1
  exit 77
fi
if ! warnings=$(groff -man -ww -z "$page" 2>&1); then
  echo "groff failed on $page: $warnings"
  exit 1
fi
if [ -n "$warnings" ]; then
  echo "groff warnings for $page:"
  echo "$warnings"
  exit 1
fi
status=0
if [ -n "$exe" ]; then
  for option in $("$exe" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    escaped=$(printf '%s' "$option" | sed 's/-/\\\\-/g')
    if ! grep -q -- "$escaped" "$page"; then
      echo "$page does not document $option, which $exe --help lists"
      status=1
    fi
  done
fi
exit $status
