#!/usr/bin/env bash
# Runs a command as root inside private network, PID and mount namespaces that WebRTC peers can
# use: loopback up, a veth pair vA (10.200.0.1) and vB (10.200.0.2) and a default route through
# it, since libnice, aiortc and Chromium ignore loopback and Chromium gathers no candidates
# without a default route. The IPv6 network fd48::/48 is routed to loopback: a client that binds
# with IPV6_FREEBIND may connect from any of its 65,536 /64 networks. Nothing leaves the
# namespace. When the command ends, the kernel ends every process it started. The command's exit
# code is this script's.
# Without root or the tools it needs, it prints why and exits 77 (CTest's skip code).
# Usage: run.sh COMMAND [ARGUMENT...]
set -euo pipefail

if [[ "${1:-}" == --inside ]]; then
  shift
  ip link set lo up
  ip link add vA type veth peer name vB
  ip addr add 10.200.0.1/24 dev vA
  ip addr add 10.200.0.2/24 dev vB
  ip link set vA up
  ip link set vB up
  ip route add default via 10.200.0.2 dev vA
  # Where the machine has IPv6 at all.
  ip -6 route add local fd48::/48 dev lo 2>/dev/null || true
  # This shell stays the namespace's first process, which ignores signals it does not handle;
  # the command runs as an ordinary child.
  status=0
  "$@" || status=$?
  exit "$status"
fi

if [[ $# -lt 1 ]]; then
  echo "usage: $0 COMMAND [ARGUMENT...]" >&2
  exit 2
fi
skip() { echo "SKIPPED: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root for a private network namespace"
for tool in unshare ip; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
done
unshare --net true 2>/dev/null || skip "this machine does not allow new network namespaces"

# exec: a kill of this script (a test's time-out) reaches unshare, and --kill-child takes the
# namespace with it.
exec unshare --net --pid --mount --fork --mount-proc --kill-child \
  "$(realpath "$0")" --inside "$@"
