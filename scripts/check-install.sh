#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds the examples against it, once
# through the CMake package and once through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
cmake -S examples -B "$prefix/examples-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/examples-cmake" -j "$(nproc)" >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib/$(gcc -dumpmachine)/pkgconfig"
for example in send get; do
  c++ -Werror -Wall examples/$example.cpp -o "$prefix/$example-pc" $(pkg-config --cflags --libs tessaline)
done
echo "install check: the examples build against the installed package (CMake and pkg-config)"
