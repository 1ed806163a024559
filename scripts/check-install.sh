#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds the examples against it, once
# through the CMake package and once through pkg-config (a plain `pkg-config --libs`, which must
# link for a static library as for a shared one); the Qt example too where the build has Qt.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
with_qt=0
[ -f "$prefix/lib/cmake/tessaline/tessalineQtTargets.cmake" ] && with_qt=1
cmake -S examples -B "$prefix/examples-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/examples-cmake" -j "$(nproc)" >/dev/null
if [ $with_qt -eq 1 ] && [ ! -x "$prefix/examples-cmake/qt_send_example" ]; then
  echo "install check: the CMake package has no tessaline::qt" >&2
  exit 1
fi
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib/$(gcc -dumpmachine)/pkgconfig"
for example in send get; do
  c++ -Werror -Wall examples/$example.cpp -o "$prefix/$example-pc" $(pkg-config --cflags --libs tessaline)
done
if [ $with_qt -eq 1 ]; then
  c++ -Werror -Wall -fPIC examples/qt_send.cpp -o "$prefix/qt_send-pc" $(pkg-config --cflags --libs tessaline-qt)
fi
# The programs built by pkg-config start, find their libraries and answer their usage line.
for program in send-pc get-pc; do
  status=0
  LD_LIBRARY_PATH="$prefix/lib:$prefix/lib/$(gcc -dumpmachine)" "$prefix/$program" >/dev/null 2>&1 || status=$?
  [ $status -eq 2 ] || { echo "install check: $program did not run (status $status)" >&2; exit 1; }
done
echo "install check: the examples build against the installed package (CMake and pkg-config$([ $with_qt -eq 1 ] && echo ", Qt included"))"
