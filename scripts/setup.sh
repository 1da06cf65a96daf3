#!/usr/bin/env bash
# Installs the Debian packages the build needs, skipping those already present,
# so a machine that has them all works without a network.
set -euo pipefail

# clang and libomp-dev serve the ThreadSanitizer build of .ci/run.
packages=(g++ cmake ninja-build nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev clang libomp-dev)
missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo_cmd=(sudo)
    fi
    echo "installing: ${missing[*]}"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
