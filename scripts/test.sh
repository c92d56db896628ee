#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test: the optimised build's suite,
# then the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer with every
# finding fatal, together with a short run of each fuzz target (the sanitizer preset).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
jobs=$(nproc)
cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
cmake --preset sanitize
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"
