#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: a normal build, then a build
# with AddressSanitizer and UndefinedBehaviorSanitizer. Then runs the concurrency
# tests under ThreadSanitizer and each fuzz target briefly on its seed corpus; both
# of these builds use clang, whose -Wthread-safety checks the lock annotations.
# Installs missing system packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/bootstrap.sh

jobs=$(nproc)
ctest_jobs=$(( jobs > 2 ? jobs : 2 ))

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$ctest_jobs" --output-on-failure --timeout 180 </dev/null)
}

echo "== build and test =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTRIN_SANITIZE=ON

echo "== concurrency tests with ThreadSanitizer =="
# Only the test binaries that hold concurrency tests are built, and only those tests
# run: the tests that exercise several threads at once, picked by name.
concurrency_tests='*Concurren*:*Parallel*:HandOff.*:*AgentThreads*'
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIN_TSAN=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
tsan_binaries=(common/common_test agent/logging/agent_logging_test agent/module/agent_module_test
  agent/runtime/agent_runtime_test)
cmake --build build-tsan -j "$jobs" --target "${tsan_binaries[@]##*/}"
for binary in "${tsan_binaries[@]}"; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 timeout 300 "build-tsan/$binary" \
    --gtest_filter="$concurrency_tests" --gtest_brief=1 </dev/null
done

echo "== fuzz targets =="
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIN_FUZZ=ON \
  -DKESTRIN_TESTS=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build build-fuzz -j "$jobs"
bash scripts/fuzz.sh build-fuzz/fuzzers "${FUZZ_SECONDS:-}"
