#!/usr/bin/env bash
# Runs the host on the library in DIR and checks that it was that library it ran on.
set -euo pipefail
host=$1 dir=$(realpath "$2")
output=$(LD_LIBRARY_PATH="$dir" "$host")
echo "$output"
loaded=$(sed -n 's/^library: //p' <<<"$output")
if [ "$(dirname "$(realpath "$loaded")")" != "$dir" ]; then
  echo "the host ran on $loaded, not on the library in $dir" >&2
  exit 1
fi
