#!/usr/bin/env bash
# Runs the end-to-end check of trevanik against OBS Studio inside private network, PID, mount
# namespaces: OBS listens on every interface, and when the namespace's first process ends the
# kernel ends every process the run started.
# Usage: run_obs_e2e.sh <trevanik> <e2e_obs_check> <output folder>
set -euo pipefail

if [[ "${1:-}" == --inside ]]; then
  shift
  trevanik=$1 checker=$2 out=$3
  ip link set lo up
  # A private /tmp: the X server's lock and socket cannot meet another X server's, and the X
  # server cannot take a lock of the host's for a stale one (the host's processes are not
  # visible in this PID namespace). Folders of the run that lie under the host's /tmp (a build
  # in a clone there) are bound back into the private one through a descriptor of the old /tmp.
  exec 9</tmp
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  for path in "$trevanik" "$checker" "$out"; do
    if [[ "$path" == /tmp/* ]]; then
      top=${path#/tmp/}
      top=${top%%/*}
      if [[ ! -e "/tmp/$top" ]]; then
        mkdir -p "/tmp/$top"
        # --no-canonicalize: resolved as a path, the descriptor link would name the new /tmp.
        mount --no-canonicalize --bind "/proc/self/fd/9/$top" "/tmp/$top"
      fi
    fi
  done
  exec 9<&-
  status=0
  "$checker" "$trevanik" "$out" || status=$?
  exit "$status"
fi

if [[ $# -ne 3 ]]; then
  echo "usage: $0 <trevanik> <e2e_obs_check> <output folder>" >&2
  exit 2
fi
skip() { echo "SKIPPED: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root for a private network namespace"
for tool in obs Xvfb ffmpeg unshare ip; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
done

trevanik=$(realpath "$1") checker=$(realpath "$2") out=$(realpath -m "$3")
rm -rf "$out"
mkdir -p "$out"
# exec: a kill of this test (a time-out) reaches unshare, and --kill-child takes the namespace.
exec unshare --net --pid --mount --fork --mount-proc --kill-child \
  "$(realpath "$0")" --inside "$trevanik" "$checker" "$out"
