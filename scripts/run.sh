#!/usr/bin/env bash
# Installs what is missing, builds the release application and starts it. Arguments are passed on
# (for example --mcp).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh >&2
source scripts/deps-env.sh
# The executable embeds ui/dist: build the front end first (unless its inputs are unchanged).
bash scripts/build-ui.sh >&2
cmake --preset release >/dev/null
cmake --build build/release --target talvora-offline >&2
exec build/release/talvora-offline "$@"
