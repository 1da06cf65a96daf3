#!/usr/bin/env bash
# Sets up and builds like scripts/test.sh, then runs the main program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DQUELNA_BUILD_TESTS=OFF -DQUELNA_BUILD_BENCHMARKS=OFF
if [ -x "$root/build/bin/quelna_system_run" ]; then
    "$root/build/bin/quelna_system_run" --help
else
    echo "quelna_system_run is not built yet"
fi
