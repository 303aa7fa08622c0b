#!/usr/bin/env bash
# Checks that translation units under src/ compile on their own, without the precompiled header the
# library build force-includes: each file is compiled with -fsyntax-only using the flags from the
# build folder's compile_commands.json, minus the header and the sanitizers. A quick local check
# for the files one touched; CI builds the whole library with -DTALVORA_NO_PCH=ON instead.
#   bash scripts/check_no_pch.sh [build folder] [src/a.cpp ...]   (default: build/debug-asan, every file)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/debug-asan}"
shift || true
db="$build/compile_commands.json"
[[ -f "$db" ]] || { echo "check_no_pch: $db is missing (configure first)" >&2; exit 2; }

list="$(mktemp)"
trap 'rm -f "$list"' EXIT
/usr/bin/python3 - "$db" "$root" "$@" >"$list" <<'EOF'
import json, os, shlex, sys
db, root, only = sys.argv[1], sys.argv[2], {os.path.abspath(f) for f in sys.argv[3:]}
for entry in json.load(open(db)):
    if not entry["file"].startswith(root + "/src/") or not entry["file"].endswith(".cpp"):
        continue
    if only and entry["file"] not in only:
        continue
    args = shlex.split(entry["command"])
    out, skip = [], 0
    for a in args:
        if skip:
            skip -= 1
            continue
        if a in ("-include", "-o", "-MT", "-MF"):
            skip = 1
            continue
        if a in ("-c", "-MD", "-Winvalid-pch") or a.startswith("-fsanitize") or a.startswith("-fno-sanitize"):
            continue
        out.append(a)
    print(shlex.join([entry["directory"]] + out + ["-fsyntax-only"]))
EOF

count=$(wc -l <"$list")
failed=0
# One line per file: the folder, then the compiler command. xargs runs them in parallel.
xargs -P "${CHECK_JOBS:-$(nproc)}" -d '\n' -I{} bash -c 'set -- {}; dir=$1; shift; cd "$dir" && "$@" || { echo "check_no_pch: FAILED ${@: -2:1}" >&2; exit 1; }' <"$list" || failed=1
if [[ $failed -ne 0 ]]; then
  echo "check_no_pch: some files compile only through the precompiled header" >&2
  exit 1
fi
echo "check_no_pch: $count files compile on their own"
