#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for a fixed time, as many at once as there are cores (at most four). Any finding (crash, leak, undefined
# behaviour, hang, out-of-memory, a foreign exception) fails the run; its input is kept in
# build-fuzz/findings/ and its log printed.
#
#   fuzz/run.sh [seconds per target]          default 30
#   FUZZ_TARGETS="IntelHexFuzzer FlmFuzzer" fuzz/run.sh 600    only these
#
# Corpora start from the seeds the seed maker writes and from ../shared/testdata, read in place;
# what a run learns stays in build-fuzz/corpus/ for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
jobs=$(nproc 2>/dev/null || echo 2)
if [ "$jobs" -gt 4 ]; then jobs=4; fi
all_targets="IntelHexFuzzer PdscFuzzer PackArchiveFuzzer FlmFuzzer TargetIndexJsonFuzzer DapReplyFuzzer"
targets=${FUZZ_TARGETS:-$all_targets}

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTRELLA_FUZZ=ON -DOSTRELLA_SANITIZE=ON -DOSTRELLA_BUILD_TESTS=OFF -DOSTRELLA_BUILD_BENCH=OFF \
  -DOSTRELLA_BUILD_APP=OFF
cmake --build "$build" -j "$jobs"

testdata=../shared/testdata
rm -rf "$build/seeds"
if [ -d "$testdata" ]; then
  "$build/fuzz/ostrella_fuzz_seeds" "$build/seeds" "$testdata"
else
  echo "fuzz: $testdata not found; starting from the generated seeds only"
  "$build/fuzz/ostrella_fuzz_seeds" "$build/seeds"
fi

# The real files that each target reads as they are.
real_files() {
  case "$1" in
    IntelHexFuzzer) echo "$testdata/hex" ;;
    PdscFuzzer) echo "$testdata/pdsc" ;;
    FlmFuzzer) echo "$testdata/flm" ;;
  esac
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The entry points read packs and write HEX files through the file system.
export TMPDIR="$PWD/$build/tmp"
mkdir -p "$TMPDIR" "$build/findings" "$build/logs"

# Runs one target; its exit status says whether it found something.
fuzz_one() {
  local target=$1
  local corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  local inputs=("$corpus" "$build/seeds/$target")
  local real
  real=$(real_files "$target")
  if [ -n "$real" ] && [ -d "$real" ]; then inputs+=("$real"); fi
  # A HEX file may span up to 256 MiB by design; zero-filling that under AddressSanitizer
  # takes seconds on a loaded machine, so only a unit stuck for a minute counts as a hang.
  local options=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$build/findings/$target-")
  if [ -f "fuzz/$target.dict" ]; then options+=(-dict="fuzz/$target.dict"); fi
  "$build/fuzz/$target" "${options[@]}" "${inputs[@]}" >"$build/logs/$target.log" 2>&1
}

declare -A pids=()
for target in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "== fuzz $target for ${seconds}s =="
  fuzz_one "$target" &
  pids[$target]=$!
done

failed=()
for target in $targets; do
  log="$build/logs/$target.log"
  if wait "${pids[$target]}"; then
    echo "-- $target: $(grep -E '^stat::number_of_executed_units' "$log" | tail -1 || true)"
  else
    echo "fuzz: $target found a problem:"
    tail -60 "$log"
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]}; inputs in $build/findings/, replayed by" \
    "TMPDIR=$build/tmp $build/fuzz/<target> <input>"
  exit 1
fi
echo "== fuzzing found nothing =="
