#!/usr/bin/env bash
# Checks that headers include what they use: the library and the test executables build with
# precompiled headers, which would hide a missing include. Each header is compiled alone
# (-fsyntax-only, in a translation unit holding only its #include) with the flags of a file of its
# target from the build folder's compile_commands.json, minus the precompiled header and the
# sanitizers.
#   bash scripts/check_headers.sh [build folder] [tests|src|bench] [file ...]
# The build folder defaults to build/debug-asan; tests checks the tests' own headers (the default),
# src the library's; without files, every header of that folder. bench compiles each benchmark
# program's source (bench/*.cpp) the same way, for a build that does not build the benchmarks.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/debug-asan}"
shift || true
group=tests
if [[ "${1:-}" == tests || "${1:-}" == src || "${1:-}" == bench ]]; then
  group="$1"
  shift
fi
db="$build/compile_commands.json"
[[ -f "$db" ]] || { echo "check_headers: $db is missing (configure first)" >&2; exit 2; }

list="$(mktemp)"
trap 'rm -f "$list"' EXIT
/usr/bin/python3 - "$db" "$root" "$group" "$@" >"$list" <<'PY'
import json, os, shlex, sys
db, root, group, only = sys.argv[1], sys.argv[2], sys.argv[3], [os.path.abspath(f) for f in sys.argv[4:]]
folder = os.path.join(root, group)
entries = json.load(open(db))
if group == "tests":
    # The flags of one test executable's file (they all share them): an object of a test_<folder> target.
    entry = next(e for e in entries
                 if "tests/CMakeFiles/test_" in e.get("output", e["command"]) and "/support/" not in e["file"])
    skip_dirs = ("/e2e", "/fixtures")
else:
    # The flags of an ordinary file of the library (a few files get definitions of their own).
    src = os.path.join(root, "src")
    entry = next(e for e in entries
                 if "src/CMakeFiles/talvora_offline_lib.dir/" in e.get("output", e["command"])
                 and e["file"].startswith(src + os.sep) and e["file"].endswith(".cpp")
                 and "TALVORA_PDF_HELPER" not in e["command"] and "TALVORA_WORDLISTS" not in e["command"])
    # The PDF text extractor is a program of its own with its own flags.
    skip_dirs = ("/pdf_text",)
args = shlex.split(entry["command"])
if group == "bench":
    # What bench/CMakeLists.txt gives the programs beyond the library's flags: the tests' helpers
    # some of them use, and the places they find their tools and data in.
    args += ["-I" + os.path.join(root, "tests"),
             '-DTALVORA_SOURCE_DIR="%s"' % root, '-DTALVORA_TOOLS_DIR="%s"' % os.path.join(root, "tools"),
             '-DTALVORA_DEPS_DIR="%s"' % os.environ.get("TALVORA_DEPS_DIR", ""), '-DTALVORA_WHISPER_CLI="whisper-cli"']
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
    for d, _, files in os.walk(folder)
    if not any(s in d[len(folder):] for s in skip_dirs)
    for f in files if f.endswith((".hpp", ".h")))
if group == "bench" and not only:
    headers = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".cpp"))
for h in headers:
    print(shlex.join([entry["directory"], h] + out + ["-fsyntax-only", "-x", "c++", "-"]))
PY

count=$(wc -l <"$list")
failed=0
# One line per header: the folder, the header, then the compiler command. xargs runs them in parallel.
xargs -P "${CHECK_JOBS:-2}" -d '\n' -I{} bash -c 'set -- {}; dir=$1; header=$2; shift 2; cd "$dir" && printf "#include \"%s\"\n" "$header" | "$@" || { echo "check_headers: FAILED $header" >&2; exit 1; }' <"$list" || failed=1
if [[ $failed -ne 0 ]]; then
  echo "check_headers: some files of $group/ compile only with what others included before them" >&2
  exit 1
fi
echo "check_headers: $count files of $group/ compile on their own"
