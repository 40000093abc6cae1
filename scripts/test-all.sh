#!/usr/bin/env bash
# Builds KORVANDEL and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release
cmake --build --preset release
ctest --preset release
