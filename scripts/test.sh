#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite, then the sanitizer runs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)
# GUI and web-view tests need a display; every test of one run shares the same virtual one.
with_display=(xvfb-run -a -s "-screen 0 1280x1024x24")

# The tests are named: scripts/start.sh builds the same folder without them. Line tables are all the
# debug information a failing test's stack needs, and they compile in about two thirds of the time.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARELON_BUILD_TESTS=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build -j "$jobs"
# A run that finds no tests is a failed run, not a passed one.
"${with_display[@]}" ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

# Root reads every file, so the server's permission-error tests skip themselves: run them once more as
# nobody, from a copy of the binary that nobody can reach (the clone may lie below root's home).
if [ "$(id -u)" -eq 0 ]; then
    unprivileged=$(mktemp -d)
    trap 'rm -rf "$unprivileged"' EXIT
    chmod 755 "$unprivileged"
    install -m 755 build/tests/ui/varelon_server_tests "$unprivileged/"
    setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env "$unprivileged/varelon_server_tests" \
        --gtest_filter='FileApi.ReadErrorsHaveFixedTexts:FileList.FailuresAnswerWithTheCallAndNothingFound'
fi

# Under AddressSanitizer, the HTTP server (it parses whatever a client sends), the audio engine and the
# saved-state check (models and state files come from strangers). Each sanitizer build compiles only the
# programs it runs.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARELON_BUILD_TESTS=ON -DVARELON_SANITIZE=address
cmake --build build-asan -j "$jobs" --target varelon_server_tests varelon_engine_tests
ctest --test-dir build-asan -L varelon_server --output-on-failure --no-tests=error -j "$jobs"
"${with_display[@]}" build-asan/tests/engine/varelon_engine_tests

# The audio engine's threads under ThreadSanitizer.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARELON_BUILD_TESTS=ON -DVARELON_SANITIZE=thread
cmake --build build-tsan -j "$jobs" --target varelon_engine_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "${with_display[@]}" \
    build-tsan/tests/engine/varelon_engine_tests --gtest_filter='Engine*'
