#!/usr/bin/env bash
# Installs what is missing, builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# The time of each phase, printed when the script ends (also when a phase fails), so that a slow-down
# shows where it happens.
phase_lines=()
phase_name=""
phase_began=$SECONDS
script_began=$SECONDS
phase() {
  if [ -n "$phase_name" ]; then
    phase_lines+=("$(printf '%-30s %6d s' "$phase_name" $((SECONDS - phase_began)))")
  fi
  phase_name="$1"
  phase_began=$SECONDS
}
phase_summary() {
  local rc=$?
  if [ -n "$phase_name" ]; then
    local line
    line="$(printf '%-30s %6d s' "$phase_name" $((SECONDS - phase_began)))"
    [ "$rc" -eq 0 ] || line+="  (failed, exit $rc)"
    phase_lines+=("$line")
  fi
  # Where the time of each runner went: its ten slowest tests (files, for the end-to-end runner).
  [ -f "$timings_dir/vitest.xml" ] && python3 "$root/scripts/slowest_tests.py" vitest "$timings_dir/vitest.xml"
  [ -f "$timings_dir/ctest.xml" ] && python3 "$root/scripts/slowest_tests.py" ctest "$timings_dir/ctest.xml"
  [ -f "$timings_dir/e2e.txt" ] && cat "$timings_dir/e2e.txt"
  echo "test.sh: time per phase"
  printf '  %s\n' "${phase_lines[@]}"
  printf '  %-30s %6d s\n' "total" $((SECONDS - script_began))
  rm -rf "$runtime_dir"
  return "$rc"
}
# The libraries the tests' programs load (GTK's settings store and accessibility bus, the sound
# library) keep their sockets and runtime files in a folder of this run, not in the user's session
# or the home and temporary folders; it goes when the run ends, every test process having exited.
runtime_dir="$(mktemp -d "${TMPDIR:-/tmp}/talvora-test-run-XXXXXX")"
export XDG_RUNTIME_DIR="$runtime_dir"
# Each runner's report of its test times, read when the script ends.
timings_dir="$runtime_dir/timings"
mkdir -p "$timings_dir"
trap phase_summary EXIT

phase "setup"
bash scripts/setup.sh
source scripts/deps-env.sh

# The folders of src/ include each other without cycles (also a CTest test; here it fails fast).
python3 scripts/check_folder_cycles.py src
# Every guarded call is made in its home (also a CTest test).
python3 scripts/check_homes.py src

# The web front end first: the executable embeds ui/dist, so it is built before the C++ build.
phase "front end build + vitest"
bash scripts/build-ui.sh && (cd ui && npm test -- --reporter=default --reporter=junit --outputFile.junit="$timings_dir/vitest.xml")

preset=debug-asan
# TALVORA_NO_PCH=ON (as CI runs it) builds every file of the library without the precompiled
# header, so a file that compiles only through it fails the build.
phase "configure"
# The benchmark programs are built and run by the release preset (bench/README.md); here a CTest
# check compiles their sources (bench_sources_compile), at a third of the processor time of building
# and linking them with the sanitizers.
cmake --preset "$preset" -DTALVORA_NO_PCH="${TALVORA_NO_PCH:-OFF}" -DTALVORA_BUILD_BENCH="${TALVORA_BUILD_BENCH:-OFF}" >/dev/null
phase "build"
cmake --build "build/$preset"
# Whisper computes on an OpenMP team whose threads spin at every barrier while they wait; on a
# machine loaded past its cores (the suites run many tests at once) a team then waits for its
# descheduled members at each of thousands of barriers, and one short decode has taken minutes.
# Passive waiting sleeps instead.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
# Undefined behaviour is compiled as traps: handle_sigill gives the stack trace of one (also in the
# executables the end-to-end tests start, which have no default options of their own).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:handle_sigill=1}"
phase "ctest"
ctest --preset "$preset" -j "$(nproc)" --output-junit "$timings_dir/ctest.xml" "$@"

# End to end: the built front end in headless Chromium against the built dev server, and the main
# road in the real window of the built executable (Xvfb + WebKitWebDriver).
# Half the cores' worth of files at once: each file starts its own servers and windows, and a
# machine loaded several times over stretches every wait the tests make.
phase "e2e"
e2e_files=$(( $(nproc) / 2 > 2 ? $(nproc) / 2 : 2 ))
# The files start longest first, by the seconds each took in a two-core run
# (tests/durations/e2e_seconds.txt; each run writes its own to build/<preset>/e2e_seconds.txt), and
# the files it does not list after them.
(cd tests/e2e &&
  mapfile -t files < <({ sort -rn "$root/tests/durations/e2e_seconds.txt" | awk '{ print $2 }'; ls -1 -- *.test.mjs; } |
    awk '!seen[$0]++' | while read -r f; do if [ -f "$f" ]; then printf '%s\n' "$f"; fi; done) &&
  MORVANE_DEVSERVER="$root/build/$preset/morvane-devserver" TALVORA_HOST="$root/build/$preset/talvora-offline" \
    node lib/run_files.mjs --concurrency "$e2e_files" --timings "$timings_dir/e2e.txt" \
    --durations "$root/build/$preset/e2e_seconds.txt" "${files[@]}")
