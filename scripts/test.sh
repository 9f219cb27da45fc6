#!/usr/bin/env bash
# Compiles every source for macOS on arm64 (compile only), then builds everything and
# runs the whole test suite twice: a normal build, then a build with AddressSanitizer
# and UndefinedBehaviorSanitizer. Then runs the concurrency tests under ThreadSanitizer
# and each fuzz target briefly on its seed corpus; both of these builds use clang, whose
# -Wthread-safety checks the lock annotations.
# Installs missing system packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

jobs=$(nproc)
ctest_jobs=$(( jobs > 2 ? jobs : 2 ))

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$ctest_jobs" --output-on-failure --timeout 180 </dev/null)
}

echo "== compile check for macOS (aarch64-macos, compile only) =="
python3 scripts/mac_compile_check.py -j "$jobs"

echo "== build and test =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

# LeakSanitizer is asked for unless the compiler's runtime says it has none (Apple's
# clang: its AddressSanitizer then refuses to start). Any other failure of the probe
# leaves the leak check on, so that the suite shows it.
leak_check_unsupported() {
  local probe status=1
  probe=$(mktemp -d)
  printf 'int main() { return 0; }\n' > "$probe/probe.cpp"
  if "${CXX:-c++}" -fsanitize=address "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1 &&
     ! ASAN_OPTIONS=detect_leaks=1 "$probe/probe" >/dev/null 2>"$probe/err" &&
     grep -q "detect_leaks is not supported" "$probe/err"; then
    status=0
  fi
  rm -rf "$probe"
  return $status
}
detect_leaks=1
leak_check_unsupported && detect_leaks=0

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer (leak check: $detect_leaks) =="
ASAN_OPTIONS=detect_leaks=$detect_leaks:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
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
