#!/bin/sh
# hardening_test.sh FORTIFY CF EXECUTABLE...: checks in each executable what its ELF file
# shows of the hardening that cmake/Hardening.cmake sets up:
#   PIE             ELF type DYN with the PIE flag                     (-fPIE, -pie)
#   RELRO           a GNU_RELRO segment                                (-z relro)
#   BIND_NOW        the BIND_NOW or NOW dynamic flag                   (-z now)
#   stack protector __stack_chk_fail among the imports                 (-fstack-protector-strong)
#   fortify         with FORTIFY 1, a checked libc variant (__*_chk)   (-D_FORTIFY_SOURCE=2)
#   cf-protection   with CF 1, main starts with endbr64                (-fcf-protection)
# FORTIFY is 1 in the configurations that get _FORTIFY_SOURCE, CF is 1 where the compiler
# took -fcf-protection. The IBT and SHSTK property note would tell the last one for the whole
# file, but the linker drops it when one input lacks it, as the C runtime's start files of
# Debian 12 do. -fstack-clash-protection shows only in functions with frames larger than a
# page, which these programs do not have.
# Needs readelf and objdump (binutils): without them it is skipped (status 77), unless
# REPAIR_REQUIRE_TOOLS is set to a non-empty value, which makes a missing tool a failure.
fortify=$1
cf=$2
shift 2
for tool in readelf objdump; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed (apt-get install binutils)"
    [ -n "${REPAIR_REQUIRE_TOOLS:-}" ] && exit 1
    exit 77
  fi
done

status=0
fail() {
  echo "$exe: $1"
  status=1
}
for exe in "$@"; do
  if ! header=$(LC_ALL=C readelf -hW "$exe") || ! dynamic=$(LC_ALL=C readelf -dW "$exe") ||
     ! segments=$(LC_ALL=C readelf -lW "$exe") || ! symbols=$(LC_ALL=C readelf --dyn-syms -W "$exe"); then
    fail "readelf cannot read it"
    continue
  fi
  printf '%s\n' "$header" | grep -Eq '^ *Type: +DYN ' || fail "not position-independent (ELF type is not DYN)"
  printf '%s\n' "$dynamic" | grep -Eq '\(FLAGS_1\).*\bPIE\b' || fail "no PIE flag in the dynamic section"
  printf '%s\n' "$segments" | grep -Eq '^ *GNU_RELRO ' || fail "no GNU_RELRO segment"
  printf '%s\n' "$dynamic" | grep -Eq '\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' ||
    fail "no immediate binding (BIND_NOW)"
  printf '%s\n' "$symbols" | grep -Eq ' __stack_chk_fail(@|$)' || fail "no stack protector (__stack_chk_fail)"
  if [ "$fortify" = 1 ]; then
    printf '%s\n' "$symbols" | grep -Ev ' __stack_chk_fail(@|$)' | grep -Eq ' __[a-z0-9_]+_chk(@|$)' ||
      fail "no checked libc function (_FORTIFY_SOURCE)"
  fi
  if [ "$cf" = 1 ]; then
    first=$(LC_ALL=C objdump -d --no-show-raw-insn --disassemble=main "$exe" |
      sed -n '/<main>:$/{n;p;q}')
    case $first in
      *endbr64*) ;;
      *) fail "main does not start with endbr64 (-fcf-protection): $first" ;;
    esac
  fi
done
[ "$status" = 0 ] && echo "hardened: $*"
exit $status
