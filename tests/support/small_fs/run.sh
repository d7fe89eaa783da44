#!/usr/bin/env bash
# Runs a command as root inside a private mount namespace with a small tmpfs of its own, for
# tests of a full disk: the command finds the file system's folder in TREVANIK_SMALL_FS. Nothing
# outside the namespace sees the mount; it goes when the command ends. The command's exit code is
# this script's.
# Without root or the tools it needs, it prints why and exits 77 (CTest's skip code).
# Usage: run.sh SIZE COMMAND [ARGUMENT...]   (SIZE as tmpfs takes it, e.g. 64k)
set -euo pipefail

if [[ "${1:-}" == --inside ]]; then
  size=$2
  shift 2
  dir=$(mktemp -d)
  trap 'umount "$dir" 2>/dev/null || true; rmdir "$dir"' EXIT
  mount -t tmpfs -o "size=$size,mode=0755" small-fs "$dir"
  status=0
  TREVANIK_SMALL_FS=$dir "$@" || status=$?
  exit "$status"
fi

if [[ $# -lt 2 ]]; then
  echo "usage: $0 SIZE COMMAND [ARGUMENT...]" >&2
  exit 2
fi
skip() { echo "SKIPPED: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root for a private mount namespace"
command -v unshare >/dev/null || skip "unshare is not installed (util-linux)"
unshare --mount true 2>/dev/null || skip "this machine does not allow new mount namespaces"

exec unshare --mount --propagation private "$(realpath "$0")" --inside "$@"
