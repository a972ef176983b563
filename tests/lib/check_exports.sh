#!/usr/bin/env bash
# The shared libqkd exports its qkd_ API and nothing else, under a versioned SONAME.
#   check_exports.sh path/to/libqkd.so.X.Y.Z
set -euo pipefail
lib=$1
header=$(dirname "$0")/../../lib/include/qkd/qkd.h
status=0

soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
if [[ ! $soname =~ ^libqkd\.so\.[0-9]+$ ]]; then
  echo "SONAME is '$soname', expected libqkd.so.<major>" >&2
  status=1
fi

# Defined dynamic symbols, the version node itself aside.
exported=$(nm -D --defined-only --format=posix "$lib" | awk '{print $1}' | sed 's/@.*//' | grep -vx 'QKD_1' | sort -u)
if [ -z "$exported" ]; then
  echo "no exported symbols at all" >&2
  exit 1
fi
foreign=$(grep -v '^qkd_' <<<"$exported" || true)
if [ -n "$foreign" ]; then
  echo "exported beyond the API:" >&2
  echo "$foreign" >&2
  status=1
fi

# Every function the header declares is there.
declared=$(grep -E '^QKD_API ' "$header" | grep -oE 'qkd_[a-z_]+\(' | tr -d '(' | sort -u)
missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
if [ -n "$missing" ]; then
  echo "declared but not exported:" >&2
  echo "$missing" >&2
  status=1
fi
undeclared=$(comm -13 <(echo "$declared") <(echo "$exported"))
if [ -n "$undeclared" ]; then
  echo "exported but not in the header:" >&2
  echo "$undeclared" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "$(wc -l <<<"$exported") symbols, all qkd_; SONAME $soname"
exit "$status"
