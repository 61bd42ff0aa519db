#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
#   scripts/test.sh             normal build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --tsan      ThreadSanitizer build in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build_dir=build
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
ctest_args=()
# Runs ctest; the ThreadSanitizer build replaces it with a wrapper (see below).
run=()
case "${1:-}" in
  "") ;;
  --sanitize)
    build_dir=build-asan
    # Compiled by Clang: under these sanitizers it compiles this tree with about 40% less CPU
    # than GCC (the product and the tests alike), and its runtime runs the tests faster. The
    # plain and ThreadSanitizer builds keep GCC's warnings and code. A build folder that
    # another compiler configured starts over.
    cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=ON -DVZ_BENCHMARKS=OFF
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    if [[ -f $build_dir/CMakeCache.txt ]] &&
      ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$build_dir/CMakeCache.txt"; then
      rm -rf "$build_dir"
    fi
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    # The whole-system suite (tools/e2e) paces itself against the plugin's job interval; it
    # runs in the plain build only. Every other test, the binaries' own e2e tests included,
    # runs under the sanitizers.
    ctest_args=(-E '^e2e_test$')
    ;;
  --tsan)
    build_dir=build-tsan
    # Optimised: ThreadSanitizer slows every memory access down, and the suite's real-time
    # waits (servers, child processes) must still fit their time-outs.
    cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_TSAN=ON -DVZ_BENCHMARKS=OFF)
    # Any report fails the test that caused it. The suppressions cover only false reports
    # inside system libraries that are not built with ThreadSanitizer (see the file).
    export TSAN_OPTIONS="second_deadlock_stack=1:history_size=4:suppressions=$PWD/scripts/tsan.supp"
    # As under the other sanitizers, the paced whole-system suite runs in the plain build only.
    # The gRPC adapter's tests (AdapterTest.*) only exercise gRPC handing our values between
    # its threads; the hand-over happens inside Debian's uninstrumented gRPC and abseil, so
    # every value crossing it is reported as a race that is not one.
    # For the same reason the tests that serve or call over gRPC in threads or through the
    # real binaries (health service, serving end to end, the host's client, the plugin's
    # serving start-up, the hostile-user suite that drives both binaries through the host
    # driver) are left out here; they run in the plain and ASan builds.
    ctest_args=(-E '^(e2e_test|e2e_hostile_test_[0-9]+|AdapterTest\..*|AdapterClientTest\..*|HealthTest\..*|ServeE2ETest\..*|StartupTest\.WithCookieServesUntilShutdown)$')
    # ThreadSanitizer needs a fixed memory layout: with the kernel's full address-space
    # randomisation (vm.mmap_rnd_bits above 28 on newer kernels) its shadow mappings
    # collide and every binary dies at start. Turning randomisation off for this process
    # tree alone (setarch -R) changes nothing else on the machine. The build needs it too:
    # it runs each test binary to list its tests.
    if setarch "$(uname -m)" -R true 2>/dev/null; then
      run=(setarch "$(uname -m)" -R)
    else
      echo "setarch -R is not permitted here; running with the machine's address layout" >&2
    fi
    ;;
  *)
    echo "usage: $0 [--sanitize|--tsan]" >&2
    exit 2
    ;;
esac
start=$SECONDS
cmake -S . -B "$build_dir" -G Ninja "${cmake_args[@]}"
"${run[@]}" cmake --build "$build_dir" -j "$(nproc)"
built=$SECONDS
echo "== $0 ${1:-}: configured and built in $((built - start)) s"

# The whole-system suites (label "world": the suite, again on a FIPS host, and the three
# shards of the hostile-user suite) run beside the other tests and beside each other, not
# after them: each has a private world of its own and spends most of its time waiting for
# the plugin's job interval. The other tests, mostly CPU-bound, run at a lower priority (nice), so that the
# worlds' plugins, sshd and simulated clouds keep their pace on a busy machine. The worlds'
# output follows the other tests' output.
# A build whose exclusions leave no whole-system suite (the ThreadSanitizer build) runs none,
# rather than printing an empty ctest run.
world_log="$build_dir/world-tests.log"
world_count=$("${run[@]}" ctest --test-dir "$build_dir" -N -L '^world$' "${ctest_args[@]}" |
  sed -n 's/^Total Tests: *//p')
world_pid=
if ((${world_count:-0} > 0)); then
  "${run[@]}" ctest --test-dir "$build_dir" --output-on-failure -j 5 -L '^world$' \
    "${ctest_args[@]}" >"$world_log" 2>&1 &
  world_pid=$!
else
  echo "no whole-system suite in this build" >"$world_log"
fi
other_count=$("${run[@]}" ctest --test-dir "$build_dir" -N -LE '^world$' "${ctest_args[@]}" |
  sed -n 's/^Total Tests: *//p')
rc=0
nice -n 10 "${run[@]}" ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" \
  -LE '^world$' "${ctest_args[@]}" || rc=$?
world_rc=0
if [[ -n $world_pid ]]; then wait "$world_pid" || world_rc=$?; fi
echo "== the whole-system suites (label world)"
cat "$world_log"
echo "== $0 ${1:-}: tests ran in $((SECONDS - built)) s"
if ((rc != 0 || world_rc != 0)); then
  echo "== $0 ${1:-}: tests FAILED (other tests: exit $rc; whole-system suites: exit $world_rc)"
  exit 1
fi
echo "== $0 ${1:-}: all $((${other_count:-0} + ${world_count:-0})) tests passed" \
  "(${world_count:-0} whole-system suites among them)"
