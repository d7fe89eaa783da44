#!/usr/bin/env bash
# Runs every benchmark, one after the other, and prints each one's output and result.
#   scripts/bench.sh [--quick] [build folder]        (the build folder: build)
# Build them first: cmake --build build --target benchmarks. With --quick each runs on a tiny
# workload that shows it still works (its figures measure nothing), for at most five minutes, and
# the exit code is 1 when any failed; CI runs this form. Without it, the full measurements run and
# take a while (minutes for some); the exit code is 1 as well when one could not do its work.
set -uo pipefail
cd "$(dirname "$0")/.."

quick=()
if [[ "${1:-}" == --quick ]]; then
  quick=(--quick)
  shift
fi
build=$(realpath "${1:-build}")

# Every benchmark, and the one place each is named: how it runs, then its program (in the build
# folder) or script (in the source tree) and its arguments after --quick.
#   bin         a program of the build folder
#   node        a Node script
#   netns-...   the same inside tests/support/netns/run.sh (a private network namespace, as root;
#               skipped without root)
BENCHMARKS=(
  "bin        bench/parvolet/parvolet_bench"
  "node       bench/parvolet/browser_bench.mjs"
  "bin        bench/webserver/webserver_bench"
  "bin        bench/webserver/schedule_flood_bench"
  "bin        bench/webserver/header_flood_bench"
  "bin        bench/webserver/body_flood_bench"
  "bin        bench/webserver/commit_flood_bench"
  "bin        bench/webserver/command_flood_bench"
  "bin        bench/json/json_decode_bench"
  "bin        bench/codec/codec_bench"
  "netns-bin  bench/webrtc/whep_bench"
  "netns-node bench/webrtc/whep_flood_bench.mjs"
  "bin        bench/sourcepreview/preview_bench"
  "node       bench/console/mapping_bench.mjs"
  "node       bench/console/browser_bench.mjs"
)
SKIPPED=77  # a benchmark that cannot run on this machine says why and exits with this

# The programs the Node benchmarks start.
export TREVANIK_BINARY="$build/main/trevanik"
export PARVOLET_BINARY="$build/parvolet/parvolet"
export FAKE_OBS_SERVER="$build/tests/support/fake_obs/fake_obs_server"

limit=()
if ((${#quick[@]})); then limit=(timeout --kill-after=10 300); fi

results=()
failed=0
for entry in "${BENCHMARKS[@]}"; do
  read -r how name args <<<"$entry"
  read -ra args <<<"${args:-}"
  case "$how" in
    *bin) command=("$build/$name") ;;
    *node) command=(node "$name") ;;
  esac
  command+=("${quick[@]}" "${args[@]}")
  if [[ "$how" == netns-* ]]; then command=(tests/support/netns/run.sh "${command[@]}"); fi

  echo "=== $name"
  if [[ "$how" == *bin && ! -x "$build/$name" ]]; then
    result="FAILED: not built (no $build/$name; cmake --build $build --target benchmarks)"
    failed=1
  else
    start=$SECONDS
    status=0
    "${limit[@]}" "${command[@]}" || status=$?
    took="$((SECONDS - start)) s"
    case "$status" in
      0) result="ok ($took)" ;;
      "$SKIPPED") result="skipped ($took)" ;;
      124) result="FAILED: still running after 300 s"; failed=1 ;;
      *) result="FAILED: exit code $status ($took)"; failed=1 ;;
    esac
  fi
  echo "--- $name: $result"
  results+=("$name: $result")
done

echo "=== benchmarks${quick:+ (quick run)}:"
printf '  %s\n' "${results[@]}"
exit "$failed"
