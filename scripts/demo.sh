#!/usr/bin/env bash
# Sets up and builds like scripts/test.sh, then runs the shipped source-sink, transformer, jorv and report
# loop examples with the main program into temporary output directories and prints, under a line that
# names the example, each run's runtime.json, and the report loop's report.json.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja
cmake --build "$root/build" --target quelna_system_run --parallel "$(nproc)"

program="$root/build/bin/quelna_system_run"
output="$(mktemp -d "${TMPDIR:-/tmp}/quelna-demo.XXXXXX")"
trap 'rm -rf "$output"' EXIT

# Runs one shipped example until the given model time. The program echoes runtime.json on standard
# output; it is discarded here and the published file printed instead, so what is shown is what the
# run left on disk.
run_example() {
    local example="$root/examples/$1"
    echo "== example $1 (--until $2)"
    "$program" \
        --system "$example/system.quelna" \
        --artifact-manifest "$example/manifest.json" \
        --input-stream "$example/input.jsonl" \
        --until "$2" \
        --output-dir "$output/$1" >/dev/null
    cat "$output/$1/runtime.json"
}

run_example source-sink 3000000
run_example transformer-logits 10
# The last of five inputs (1 ms apart) reaches the cortex 1 ms later and its readouts the sinks 1 ms
# after that.
run_example jorv-readout 6000000
# Two stimuli 1 ms apart give two stable reports, each steering the cortex 1 ms later; the state the
# advice changed gives an uncertain report at 3 ms, which ends the loop.
run_example report-loop 10000000
echo "== report-loop report.json"
cat "$output/report-loop/report.json"
