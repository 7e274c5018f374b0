#!/bin/sh
# package_files_test.sh CMAKE SOURCE_DIR DOCS_DIR VERSION REVISION: checks the files of the
# Debian package that the build makes (DOCS_DIR, from cmake/debian_docs.cmake):
#   - every .gz is gzip -9n: the most compression, no file name and no time stamp inside,
#     and unpacks to its source;
#   - changelog's newest entry is the project's VERSION-REVISION, so that CHANGELOG.md gains
#     an entry with each new version;
#   - copyright holds LICENSE's holder and its text, line by line;
#   - the changelog conversion over a table of small CHANGELOG.md files: what comes out, and
#     which files it refuses.
# Needs only what the build needs (sh, od, gzip and CMake).
cmake=$1
src=$2
docs=$3
version=$4
revision=$5
script=$src/cmake/debian_docs.cmake
status=0
fail() {
  echo "$1"
  status=1
}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/package-files.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT

# gzip's header: 1f 8b, method 8, no flags (no name), time stamp 0, extra flags 2 (-9).
check_gz() {  # check_gz FILE.gz SOURCE
  header=$(od -An -tx1 -N9 "$1" | tr -d ' \n')
  [ "$header" = 1f8b08000000000002 ] || fail "$1: not gzip -9n (header $header)"
  gzip -dc "$1" | cmp -s - "$2" || fail "$1 does not unpack to $2"
}
check_gz "$docs/zaltrin.1.gz" "$src/man/zaltrin.1"
check_gz "$docs/quorvane.1.gz" "$src/man/quorvane.1"
check_gz "$docs/changelog.Debian.gz" "$docs/changelog"

first=$(head -n 1 "$docs/changelog")
[ "$first" = "broadcast-repair ($version-$revision) unstable; urgency=medium" ] ||
  fail "the newest entry of CHANGELOG.md is not version $version: $first"

# copyright: the holder of LICENSE's copyright line, and every line of the text behind it
# with one space in front (a blank line as " .").
holder=$(sed -n 's/^Copyright (c) //p' "$src/LICENSE")
grep -qx "Copyright: $holder" "$docs/copyright" || fail "copyright does not name $holder"
grep -qx "License: Expat" "$docs/copyright" || fail "copyright does not name the licence"
sed '1,/^Copyright (c) /d' "$src/LICENSE" | sed '1{/^$/d;}' | sed 's/^$/./; s/^/ /' > "$tmp/text"
sed '1,/^License: Expat$/d' "$docs/copyright" | sed '1,/^License: Expat$/d' > "$tmp/copied"
cmp -s "$tmp/text" "$tmp/copied" || fail "copyright does not hold LICENSE's text: $(diff "$tmp/text" "$tmp/copied")"

# The conversion: each case a CHANGELOG.md, then `=>` and the changelog expected, or
# `=> refused` and a part of the message. Cases are separated by a line `----`.
cat > "$tmp/cases" <<'EOF'
# Changes

An introduction; it is left out.

## 0.2 (2028-02-29)

- Two items; the semicolons stay
  and a continuation line.

- A second item after a blank line.

## 0.1 (2026-12-21)

- The first.
=>
pkg (0.2-3) unstable; urgency=medium

  * Two items; the semicolons stay
    and a continuation line.

  * A second item after a blank line.

 -- A Maintainer <a@example.invalid>  Tue, 29 Feb 2028 00:00:00 +0000

pkg (0.1-3) unstable; urgency=medium

  * The first.

 -- A Maintainer <a@example.invalid>  Mon, 21 Dec 2026 00:00:00 +0000
----
## 1.0 (2000-01-01)
- Nested:
  - a sub-item
    continued.
=>
pkg (1.0-3) unstable; urgency=medium

  * Nested:
    - a sub-item
      continued.

 -- A Maintainer <a@example.invalid>  Sat, 01 Jan 2000 00:00:00 +0000
----
## 0.1 2026-12-21
- The date in brackets is missing.
=> refused
a version heading is
----
## 0.1 (2026-12-21)
Text that is no item.
=> refused
an entry holds
----
## 0.1 (2026-12-21)
=> refused
lists no change
----
No version at all.
=> refused
no version heading
----
## 0.1 (2026-12-21)
- An item whose line is far too long for a Debian changelog, which keeps its lines to eighty.
=> refused
longer than 80 characters
EOF
n=0
awk -v dir="$tmp" '
  BEGIN { n = 1; part = "in" }
  /^----$/ { n++; part = "in"; next }
  /^=>/ { part = ($0 == "=> refused") ? "refused" : "out"; next }
  { print > (dir "/case" n "." part) }
' "$tmp/cases"
for input in "$tmp"/case*.in; do
  n=$((n + 1))
  case=${input%.in}
  "$cmake" -DACTION=changelog -DIN="$input" -DOUT="$case.made" -DPACKAGE=pkg -DREVISION=3 \
    "-DMAINTAINER=A Maintainer <a@example.invalid>" -P "$script" > "$case.log" 2>&1
  result=$?
  if [ -f "$case.refused" ]; then
    if [ "$result" = 0 ]; then
      fail "case $(basename "$case"): not refused: $(head -n 2 "$input" | tr '\n' ' ')"
    elif ! tr -s ' \n' '  ' < "$case.log" | grep -qF "$(cat "$case.refused")"; then
      fail "case $(basename "$case"): refused without '$(cat "$case.refused")': $(cat "$case.log")"
    fi
  elif [ "$result" != 0 ]; then
    fail "case $(basename "$case"): refused: $(cat "$case.log")"
  elif ! cmp -s "$case.made" "$case.out"; then
    fail "case $(basename "$case"): $(diff "$case.out" "$case.made")"
  fi
done
[ "$n" = 7 ] || fail "$n conversion cases ran, not 7"
[ "$status" = 0 ] && echo "package files as Debian wants them, $n conversion cases"
exit $status
