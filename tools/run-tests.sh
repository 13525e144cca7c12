#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test:
# the whole suite natively (plainly and under the sanitizers), the
# i386-labelled tests under qemu-i386.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/setup.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

# The native suite once more under AddressSanitizer and LeakSanitizer: no
# leaked key, store or library object, no memory error.
cmake -S . -B build-asan -G Ninja -DVELDORAN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j "$jobs"
# Full stacks (slow unwinding), so that library frames below OpenSSL match the suppressions.
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 LSAN_OPTIONS="suppressions=$here/tests/lsan-suppressions.txt" \
  ctest --output-on-failure -j "$jobs" --timeout 900)

# The threaded sign, verify and store tests once more under ThreadSanitizer:
# no shared certificate, store listing or key object is filled by two
# threads at once. Address-space randomisation off, as TSan's shadow memory wants.
cmake -S . -B build-tsan -G Ninja -DVELDORAN_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tsan -j "$jobs" --target sign_test crypt_test
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 setarch "$(uname -m)" -R tests/sign/sign_test --gtest_filter='StoreChanges.*' &&
  TSAN_OPTIONS=halt_on_error=1 setarch "$(uname -m)" -R tests/crypt/crypt_test)

cmake -S . -B build-i386 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-i386 -j "$jobs"
(cd build-i386 && ctest --output-on-failure -j "$jobs" -L i386 --timeout 600)
