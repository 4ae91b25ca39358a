#!/usr/bin/env bash
# Runs a command in a world of its own (needs root): new PID, network and
# mount namespaces with loopback up, and private /tmp and /run/netns, so the
# command's processes, ports, scratch files and named network namespaces
# never meet those of anything else on the machine.
#   isolated_world.sh COMMAND [ARGUMENTS...]
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "isolated_world.sh: needs root" >&2
  exit 2
fi
exec unshare --pid --net --mount --fork --mount-proc --propagation private \
  bash -c '
    set -e
    ip link set lo up
    mkdir -p /run/netns
    mount -t tmpfs -o mode=0755 isolated-netns /run/netns
    mount -t tmpfs -o mode=1777 isolated-tmp /tmp
    exec "$@"' isolated_world "$@"
