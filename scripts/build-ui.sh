#!/usr/bin/env bash
# Builds the web front end into ui/dist unless it was already built from the same inputs: its
# sources, configuration and installed packages. A rebuild writes every file of ui/dist anew, which
# makes the executable embed and link them again, so skipping it is what lets a second start of the
# application take seconds.
#
# Usage: build-ui.sh [UI_DIR]   (default: the checkout's ui/)
set -euo pipefail
ui="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../ui" && pwd)}"
cd "$ui"

# The stamp lives with the installed packages: a fresh install removes it and so rebuilds.
stamp="node_modules/.talvora-dist-inputs"
inputs="$(
  export LC_ALL=C
  {
    find . \( -path ./node_modules -o -path ./dist \) -prune -o -type f -print0 | sort -z | xargs -0 sha256sum
    sha256sum node_modules/.package-lock.json 2>/dev/null || true
    node --version
  } | sha256sum | cut -d' ' -f1
)"
if [ -f dist/index.html ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$inputs" ]; then
  echo "build-ui: ui/dist is up to date"
  exit 0
fi
rm -f "$stamp"
npm run build
mkdir -p node_modules
printf '%s\n' "$inputs" >"$stamp"
