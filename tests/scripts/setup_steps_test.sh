#!/usr/bin/env bash
# The set-up scripts' own steps, run against stand-ins for npm and node in a folder of this test:
# the dependency cache follows the patches, a failed download fails setup, an old Node.js is
# replaced by the fetched one, and an unchanged front end is not built again.
set -uo pipefail
scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
passed=0
check() { # name, then a command that must succeed
  local name="$1"; shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $name"; else failures=$((failures + 1)); echo "FAILED: $name"; fi
}

# A tarball that the stand-in npm hands out for every name but "missing-pkg"; it holds a `node`
# that reports 20.20.2.
mkdir -p "$scratch/tar/package/bin"
cat >"$scratch/tar/package/bin/node" <<'SH'
#!/bin/sh
[ "$1" = --version ] && { echo v20.20.2; exit 0; }
exit 0
SH
chmod +x "$scratch/tar/package/bin/node"
tar czf "$scratch/good.tgz" -C "$scratch/tar" package
good_sha1="$(sha1sum "$scratch/good.tgz" | cut -d' ' -f1)"
mkdir -p "$scratch/bin"
cat >"$scratch/bin/npm" <<SH
#!/bin/sh
# npm pack --silent NAME@VERSION, or npm run build
if [ "\$1" = pack ]; then
  case "\$3" in missing-pkg@*) echo "404 Not Found" >&2; exit 1 ;; esac
  cp "$scratch/good.tgz" "./\$(echo "\$3" | tr '/@' '__').tgz"
  exit 0
fi
if [ "\$1" = run ] && [ "\$2" = build ]; then
  echo build >>"$scratch/builds.log"
  mkdir -p dist && echo '<html></html>' >dist/index.html
  exit 0
fi
exit 2
SH
# The machine's own node is too old.
cat >"$scratch/bin/node" <<'SH'
#!/bin/sh
[ "$1" = --version ] && { echo v18.19.0; exit 0; }
[ "$1" = -e ] && exit 1
exit 0
SH
chmod +x "$scratch/bin/npm" "$scratch/bin/node"
export PATH="$scratch/bin:$PATH"
export TALVORA_DEPS_CACHE="$scratch/cache"

# --- the cache folder's name follows the patches' contents
mkdir -p "$scratch/root/scripts/patches"
cp "$scripts/deps-env.sh" "$scratch/root/scripts/"
echo "npm a 1.0 0000" >"$scratch/root/scripts/deps.lock"
echo "first" >"$scratch/root/scripts/patches/whisper-a.patch"
dir_of() { (source "$scratch/root/scripts/deps-env.sh" && echo "$TALVORA_DEPS_DIR"); }
before="$(dir_of)"
echo "second" >"$scratch/root/scripts/patches/whisper-a.patch"
after="$(dir_of)"
check "an edited patch gives another cache folder" test "$before" != "$after"
check "the same files give the same folder" test "$after" = "$(dir_of)"

# --- one failed download among several fails the step and names it
(
  source "$scripts/deps-env.sh"
  source "$scripts/setup-steps.sh"
  printf 'npm good-pkg 1.0 %s\nnpm missing-pkg 1.0 %s\nnpm @scope/other 2.0 %s\n' "$good_sha1" "$good_sha1" "$good_sha1" >"$scratch/lock"
  fetch_npm_pins "$scratch/lock" "$scratch/npm" 2>"$scratch/fetch.err"
) && fetch_rc=0 || fetch_rc=$?
check "a failed download fails the fetch step" test "$fetch_rc" -ne 0
check "the failure names the package" grep -q "missing-pkg@1.0" "$scratch/fetch.err"
check "the other packages were fetched" test -x "$scratch/npm/good-pkg/package/bin/node" -a -d "$scratch/npm/scope_other/package"
check "nothing is left for the failed one" test ! -e "$scratch/npm/missing-pkg"
printf 'npm good-pkg 1.0 0123456789012345678901234567890123456789\n' >"$scratch/lock-bad-sum"
(source "$scripts/setup-steps.sh" && fetch_npm_pins "$scratch/lock-bad-sum" "$scratch/npm-bad" 2>/dev/null) && sum_rc=0 || sum_rc=$?
check "a checksum mismatch fails the fetch step" test "$sum_rc" -ne 0

# --- an old Node.js gives way to the fetched one
node_after="$(
  source "$scripts/deps-env.sh"
  source "$scripts/setup-steps.sh"
  ensure_node 20.20.2 "$good_sha1" >/dev/null 2>&1 && node --version
)"
check "the fetched Node.js comes first" test "$node_after" = v20.20.2
node_later="$(source "$scripts/deps-env.sh" && node --version)"
check "deps-env.sh puts the fetched Node.js first later too" test "$node_later" = v20.20.2

# --- the front end is built once for the same inputs
mkdir -p "$scratch/ui/src" "$scratch/ui/node_modules"
echo '{}' >"$scratch/ui/package.json"
echo 'export const a = 1;' >"$scratch/ui/src/a.ts"
echo '{}' >"$scratch/ui/node_modules/.package-lock.json"
bash "$scripts/build-ui.sh" "$scratch/ui" >/dev/null
bash "$scripts/build-ui.sh" "$scratch/ui" >/dev/null
check "an unchanged front end is built once" test "$(wc -l <"$scratch/builds.log")" -eq 1
echo 'export const a = 2;' >"$scratch/ui/src/a.ts"
bash "$scripts/build-ui.sh" "$scratch/ui" >/dev/null
check "a changed source builds it again" test "$(wc -l <"$scratch/builds.log")" -eq 2
echo '{"v":2}' >"$scratch/ui/node_modules/.package-lock.json"
bash "$scripts/build-ui.sh" "$scratch/ui" >/dev/null
check "changed packages build it again" test "$(wc -l <"$scratch/builds.log")" -eq 3
rm -rf "$scratch/ui/dist"
bash "$scripts/build-ui.sh" "$scratch/ui" >/dev/null
check "a removed build output builds it again" test "$(wc -l <"$scratch/builds.log")" -eq 4

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
