#!/usr/bin/env bash
# Builds the fuzz targets if needed (build-fuzz/, clang++-14, libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs one of them:
#   fuzz/run.sh TARGET SECONDS [LIBFUZZER_OPTIONS...]
# TARGET: pop3, smtp, table (the conversations and the message table), view, compose (the decoded
# message view, the composer read back), autoconfig, srv (discovery), callback, token (the OAuth
# 2.0 sign-in) or state (the hosts' account state).
# New inputs go to build-fuzz/corpus/TARGET (the seeds in fuzz/corpus/TARGET stay as they are);
# an input that breaks an invariant or crashes is written to build-fuzz/artifacts/. The last line
# says how many inputs ran. Exit status 0 when nothing was found.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: fuzz/run.sh TARGET SECONDS [LIBFUZZER_OPTIONS...]}
seconds=${2:?usage: fuzz/run.sh TARGET SECONDS [LIBFUZZER_OPTIONS...]}
shift 2
targets="pop3 smtp table view compose autoconfig srv callback token state"
case " $targets " in *" $target "*) ;; *) echo "fuzz/run.sh: no target \"$target\" ($targets)" >&2; exit 2 ;; esac
# What one input may be and take: the message view reads whole messages of a few hundred KB, with
# room for GMime's tree of them under the sanitizers; the others read small texts.
limits=(-rss_limit_mb=1024 -max_len=4096)
case $target in
  view) limits=(-rss_limit_mb=2048 -max_len=262144) ;;
  # A draft with its attachment; a request head (the listener reads 16 KB); a state and its
  # journal; an autoconfig file around the reader's own limit of 16 KB.
  compose|callback|state|autoconfig) limits=(-rss_limit_mb=1024 -max_len=20000) ;;
esac

build=build-fuzz
# Several runs may start at once: one builds, the others wait for it.
exec 9>"$build.lock"
flock 9
if [ ! -f "$build/CMakeCache.txt" ]; then
  CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_FUZZ=ON -DTESSALINE_WERROR=ON \
    -DTESSALINE_TESTS=OFF -DTESSALINE_TOOLS=OFF -DTESSALINE_AUTOMATION=OFF >/dev/null
fi
cmake --build "$build" -j "${FUZZ_JOBS:-5}" --target "fuzz_$target" >/dev/null
flock -u 9

mkdir -p "$build/corpus/$target" "$build/artifacts"
log="$build/fuzz-$target-$$.log"
status=0
"$build/fuzz/fuzz_$target" "$build/corpus/$target" "fuzz/corpus/$target" \
  -max_total_time="$seconds" -timeout=10 "${limits[@]}" -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/$target-" "$@" >"$log" 2>&1 || status=$?
if [ $status -ne 0 ]; then
  tail -n 40 "$log" >&2
  echo "fuzz $target: FAILED (status $status); the input is in $build/artifacts/, the log in $log" >&2
  exit 1
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
echo "fuzz $target: ${runs:-?} inputs in $seconds s, no invariant broken"
