#!/usr/bin/env bash
# Installs the dependencies, builds the windowed program and starts it. Arguments are passed to
# the program (for example a deep link: bash scripts/run.sh 'lumivar-qa://auth/verify?page=2').
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target lumivar_photographer
exec "$root/build/src/shell/lumivar_photographer" "$@"
