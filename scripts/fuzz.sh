#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang (ASan+UBSan, build-fuzz/) and runs each for a
# bounded time on a copy of its seed corpus (fuzz/corpus/<target>/). Exits nonzero when a
# target crashes; the crashing input is kept in build-fuzz/fuzz-artifacts/<target>/.
#   scripts/fuzz.sh                 every target, FUZZ_SECONDS (default 20) each
#   scripts/fuzz.sh passwd_fuzz     only the named targets
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"
build_dir=build-fuzz

targets=("$@")
if ((${#targets[@]} == 0)); then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVZ_FUZZ=ON -DVZ_BENCHMARKS=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# fuzz_one TARGET: fuzzes one target for its time and writes its exit status beside its log.
fuzz_one() {
  local t="$1" max_len status=0
  local work="$build_dir/fuzz-work/$t" artifacts="$build_dir/fuzz-artifacts/$t"
  rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  cp fuzz/corpus/"$t"/* "$work"/
  # The readers of JSON get inputs long enough to nest far past their limit of 128
  # levels: a token nested 100,000 levels deep is about 270 KB.
  case "$t" in
    collection_fuzz | service_response_fuzz | token_fuzz) max_len=300000 ;;
    # A user's authorized keys file is read up to the size limit of users' files.
    authorized_keys_fuzz) max_len=8388608 ;;
    *) max_len=8192 ;;
  esac
  "$build_dir/fuzz/$t" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" \
    >"$build_dir/fuzz-$t.log" 2>&1 || status=$?
  echo "$status" >"$build_dir/fuzz-$t.status"
}

# Each target is one single-threaded process with its own time: as many run at once as there
# are cores, so every target gets a whole core for its FUZZ_SECONDS, as when they ran one
# after another.
rm -f "$build_dir"/fuzz-*.status
echo "== fuzzing ${targets[*]}: ${seconds}s each, $(nproc) at a time"
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
  fuzz_one "$t" &
done
wait
failed=()
for t in "${targets[@]}"; do
  echo "== $t: ${seconds}s"
  if [[ $(cat "$build_dir/fuzz-$t.status" 2>/dev/null) != 0 ]]; then
    failed+=("$t")
    tail -n 60 "$build_dir/fuzz-$t.log"
    echo "== $t FAILED; inputs in $build_dir/fuzz-artifacts/$t"
  fi
  grep -E "^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|^#[0-9]+.*DONE" \
    "$build_dir/fuzz-$t.log" || true
done
if ((${#failed[@]})); then
  echo "fuzzing found crashes in: ${failed[*]}"
  exit 1
fi
echo "fuzzing: no crash in ${targets[*]}"
