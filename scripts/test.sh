#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything into build/ and runs all tests; extra arguments go to
# the configure step. The exit status is the test result.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DQUELNA_BUILD_TESTS=ON -DQUELNA_BUILD_BENCHMARKS=ON "$@"
ctest --test-dir "$root/build" --output-on-failure --parallel "$(nproc)"
