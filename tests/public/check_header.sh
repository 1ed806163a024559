#!/usr/bin/env bash
# The public header pulls in the standard library and the library's own public headers, nothing
# else: no Asio, no internal header of the project, so hosts need neither and internal changes
# cannot reach them.
set -euo pipefail
compiler=$1 root=$(realpath "$2")
include=$root/include
included=$("$compiler" -std=c++20 -fsyntax-only -H -I "$include" -I "$root" -x c++ "$include/tessaline/qorvane.hpp" 2>&1 \
           | sed -n 's/^\.\+ //p' | xargs -r realpath | sort -u)
[ -n "$included" ] || { echo "the compiler listed no headers" >&2; exit 1; }
internal=$(grep "^$root/" <<<"$included" | grep -v "^$include/tessaline/" || true)
asio=$(grep -i asio <<<"$included" || true)
if [ -n "$internal$asio" ]; then
  echo "the public header includes:" >&2
  printf '%s\n' "$internal" "$asio" | sed '/^$/d' >&2
  exit 1
fi
echo "qorvane.hpp includes $(grep -c "^$include/" <<<"$included") public and $(grep -vc "^$include/" <<<"$included") standard headers"
