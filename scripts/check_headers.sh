#!/usr/bin/env bash
# Checks that the tests' own headers include what they use: the test executables build with a
# precompiled header, which would hide a missing include. Each header is compiled alone
# (-fsyntax-only, in a translation unit holding only its #include) with the flags of a test file from
# the build folder's compile_commands.json, minus the precompiled header and the sanitizers.
#   bash scripts/check_headers.sh [build folder] [tests/x.hpp ...]   (default: build/debug-asan, every header)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/debug-asan}"
shift || true
db="$build/compile_commands.json"
[[ -f "$db" ]] || { echo "check_headers: $db is missing (configure first)" >&2; exit 2; }

list="$(mktemp)"
trap 'rm -f "$list"' EXIT
/usr/bin/python3 - "$db" "$root" "$@" >"$list" <<'EOF'
import json, os, shlex, sys
db, root, only = sys.argv[1], sys.argv[2], [os.path.abspath(f) for f in sys.argv[3:]]
tests = os.path.join(root, "tests")
# The flags of one test executable's file (they all share them): an object of a test_<folder> target.
entry = next(e for e in json.load(open(db))
             if "tests/CMakeFiles/test_" in e.get("output", e["command"]) and "/support/" not in e["file"])
args = shlex.split(entry["command"])
if os.path.basename(args[0]) == "ccache":
    args = args[1:]
out, skip = [], 0
for a in args:
    if skip:
        skip -= 1
        continue
    if a in ("-include", "-o", "-MT", "-MF", "-c"):
        skip = 1
        continue
    if a in ("-MD", "-Winvalid-pch") or a.startswith("-fsanitize") or a.startswith("-fno-sanitize"):
        continue
    out.append(a)
headers = only or sorted(
    os.path.join(d, f)
    for d, _, files in os.walk(tests)
    if "/e2e" not in d and "/fixtures" not in d
    for f in files if f.endswith((".hpp", ".h")))
for h in headers:
    print(shlex.join([entry["directory"], h] + out + ["-fsyntax-only", "-x", "c++", "-"]))
EOF

count=$(wc -l <"$list")
failed=0
# One line per header: the folder, the header, then the compiler command. xargs runs them in parallel.
xargs -P "${CHECK_JOBS:-2}" -d '\n' -I{} bash -c 'set -- {}; dir=$1; header=$2; shift 2; cd "$dir" && printf "#include \"%s\"\n" "$header" | "$@" || { echo "check_headers: FAILED $header" >&2; exit 1; }' <"$list" || failed=1
if [[ $failed -ne 0 ]]; then
  echo "check_headers: some headers compile only with what others included before them" >&2
  exit 1
fi
echo "check_headers: $count headers compile on their own"
