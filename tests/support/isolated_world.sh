#!/usr/bin/env bash
# Runs a command in a world of its own (needs root): new PID, network, IPC
# and mount namespaces with loopback up, a private /dev/shm and /run/netns,
# and a fresh TMPDIR of its own, so the command's processes, ports, shared
# memory, scratch files and named network namespaces never meet those of
# anything else on the machine. (/tmp itself stays visible: the checkout
# may lie there.) Everything started in it ends with it.
#   isolated_world.sh COMMAND [ARGUMENTS...]
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "isolated_world.sh: needs root" >&2
  exit 2
fi
export LINECHECK_ISOLATED_WORLD=1
# bash stays the world's first process, so orphans are reaped as they end.
exec unshare --pid --net --ipc --mount --fork --kill-child --mount-proc --propagation private \
  bash -c '
    set -e
    ip link set lo up
    mkdir -p /run/netns
    mount -t tmpfs -o mode=0755 isolated-netns /run/netns
    export TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/isolated-world.XXXXXX")
    chmod 1777 "$TMPDIR"  # as /tmp is: servers of other users work in it too
    mount -t tmpfs -o mode=1777 isolated-shm /dev/shm
    status=0
    "$@" || status=$?
    rm -rf "$TMPDIR"
    exit $status' isolated_world "$@"
