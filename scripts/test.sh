#!/usr/bin/env bash
# The whole test suite, as CI runs it: install what is needed, then build and test three times:
# as developers build it, with AddressSanitizer and UndefinedBehaviorSanitizer, and optimised
# (-O2) as a shared library, where warnings and undefined behaviour that show only when
# optimised are seen and the exported symbols are checked. Warnings are errors in all three.
# Then the Debian packages are made and checked (scripts/package.sh, under a minute), and
# each fuzz target runs for a short while (fuzz/run.sh; longer runs by hand).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# A test whose server or tool is missing fails here instead of skipping: this is the suite CI
# runs, and a skipped test would pass it unseen.
export CI="${CI:-1}"

jobs=$(nproc)
run() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DTESSALINE_WERROR=ON -DTESSALINE_TESTS=ON -DTESSALINE_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== debug build"
run build-test -DCMAKE_BUILD_TYPE=Debug
echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTESSALINE_SANITIZE=ON
echo "== optimised shared library"
run build-release -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DBUILD_SHARED_LIBS=ON
echo "== examples against the installed package, static and shared"
scripts/check-install.sh build-test
scripts/check-install.sh build-release
echo "== Debian packages: lintian, then unpacked into a throwaway root and run there"
scripts/package.sh
echo "== fuzz targets, 20 s each"
# One seed for every run: the fuzzers draw the same inputs each time, so a run that passed once
# passes again and a failure is one that can be repeated. Runs that look for new faults are
# longer, started by hand with a seed of their own (fuzz/run.sh TARGET SECONDS -seed=N).
pids=()
for target in pop3 smtp table view compose autoconfig srv callback token state; do
  fuzz/run.sh "$target" "${FUZZ_SECONDS:-20}" -seed="${FUZZ_SEED:-1}" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ $failed -eq 0 ]
