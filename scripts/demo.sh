#!/usr/bin/env bash
# Sets up and builds like scripts/test.sh, then runs the shipped source-sink example with the main
# program into a temporary output directory and prints the run's runtime.json.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja
cmake --build "$root/build" --target quelna_system_run --parallel "$(nproc)"

program="$root/build/bin/quelna_system_run"
example="$root/examples/source-sink"
output="$(mktemp -d "${TMPDIR:-/tmp}/quelna-demo.XXXXXX")"
trap 'rm -rf "$output"' EXIT

# The program echoes runtime.json on standard output; it is discarded here and the published file
# printed instead, so what is shown is what the run left on disk.
"$program" \
    --system "$example/system.quelna" \
    --artifact-manifest "$example/manifest.json" \
    --input-stream "$example/input.jsonl" \
    --until 3000000 \
    --output-dir "$output" >/dev/null
cat "$output/runtime.json"
