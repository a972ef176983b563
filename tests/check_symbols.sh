#!/usr/bin/env bash
# Fails when an engine library defines a global symbol outside namespace qkd
# (or the qkd_ prefix for anything that must stay C), so that nothing of the
# engine can clash inside a host or an application.
#   tests/check_symbols.sh NM LIBRARY...
set -euo pipefail
nm_tool=$1
shift
status=0
for lib in "$@"; do
  # Weak symbols the compiler emits for inline code of the standard library and
  # its personality reference are merged across objects and clash with nothing.
  bad=$("$nm_tool" -C --defined-only -g "$lib" | awk -v lib="$(basename "$lib")" '
    NF < 3 { next }
    { type = $2; name = $0; sub(/^[^ ]* [^ ]* /, "", name) }
    name ~ /^(qkd::|qkd_)/ { next }
    name ~ /^(typeinfo|typeinfo name|vtable|VTT|guard variable|construction vtable) for qkd::/ { next }
    (type == "W" || type == "V" || type == "u") && name ~ /^(std::|__gnu_cxx::|DW\.ref\.|void std::|bool std::)/ { next }
    # 32-bit x86 position-independent code reads its address through these
    # hidden, merged helpers of the compiler.
    name ~ /^__x86\.get_pc_thunk\.[a-z]+$/ { next }
    # What sanitizer and coverage instrumentation add to a checked build.
    name ~ /^(__odr_asan[._]|__asan_|__sancov_|__ubsan_)/ { next }
    { print lib ": " type " " name }')
  if [ -n "$bad" ]; then
    echo "$bad"
    status=1
  fi
done
[ "$status" = 0 ] && echo "symbols: every engine symbol is in namespace qkd ($# libraries)"
exit "$status"
