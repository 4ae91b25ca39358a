#!/usr/bin/env bash
# A small network of its own for the end-to-end tests (needs root):
#
#   lcl-server 198.51.100.1 --- lcl-router --- 203.0.113.2 lcl-customer
#   (test and results servers)   shaping, loss   (Linecheck, Benchrelay)
#
# The line is shaped on the router's egress towards the customer with tbf,
# so excess is dropped in the network as on a real line; loss is a random
# drop rule in the router. Only these namespaces carry the traffic.
#
#   line_network.sh up [--rate 20mbit] [--loss PERCENT] [--nat] [--firewall]
#   line_network.sh down
set -euo pipefail

SERVER=lcl-server
ROUTER=lcl-router
CUSTOMER=lcl-customer

down() {
  for ns in $SERVER $ROUTER $CUSTOMER; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}

up() {
  local rate=20mbit loss=0 nat=0 firewall=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --rate) rate=$2; shift 2 ;;
      --loss) loss=$2; shift 2 ;;
      --nat) nat=1; shift ;;
      --firewall) firewall=1; shift ;;
      *) echo "unknown option $1" >&2; exit 2 ;;
    esac
  done
  down
  for ns in $SERVER $ROUTER $CUSTOMER; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done

  ip link add lcl-s0 netns $SERVER type veth peer name lcl-r0 netns $ROUTER
  ip link add lcl-c0 netns $CUSTOMER type veth peer name lcl-r1 netns $ROUTER

  ip -n $SERVER addr add 198.51.100.1/24 dev lcl-s0
  ip -n $SERVER link set lcl-s0 up
  ip -n $SERVER route add default via 198.51.100.254

  ip -n $ROUTER addr add 198.51.100.254/24 dev lcl-r0
  ip -n $ROUTER addr add 203.0.113.1/24 dev lcl-r1
  ip -n $ROUTER link set lcl-r0 up
  ip -n $ROUTER link set lcl-r1 up
  ip netns exec $ROUTER sysctl -qw net.ipv4.ip_forward=1

  # The customer's public address is configured on its own interface.
  ip -n $CUSTOMER addr add 203.0.113.2/24 dev lcl-c0
  ip -n $CUSTOMER link set lcl-c0 up
  ip -n $CUSTOMER route add default via 203.0.113.1
  # Closed ports must answer every probe at once, not one per second.
  for ns in $SERVER $ROUTER $CUSTOMER; do
    ip netns exec "$ns" sysctl -qw net.ipv4.icmp_ratelimit=0
  done

  # The line towards the customer: tbf drops what exceeds the rate.
  ip netns exec $ROUTER tc qdisc add dev lcl-r1 root tbf rate "$rate" burst 64kb latency 50ms

  ip netns exec $ROUTER nft add table inet line
  ip netns exec $ROUTER nft 'add chain inet line forward { type filter hook forward priority 0; }'
  if [ "$loss" != 0 ]; then
    ip netns exec $ROUTER nft add rule inet line forward ip daddr 203.0.113.2 udp dport 5001 \
      numgen random mod 100 '<' "$loss" drop
  fi
  if [ "$nat" = 1 ]; then
    # The PC behind a router: the servers see the router's address.
    ip netns exec $ROUTER nft 'add chain inet line post { type nat hook postrouting priority 100; }'
    ip netns exec $ROUTER nft add rule inet line post oifname lcl-r0 masquerade
  fi
  if [ "$firewall" = 1 ]; then
    ip netns exec $CUSTOMER nft add table inet guard
    ip netns exec $CUSTOMER nft 'add chain inet guard input { type filter hook input priority 0; }'
    ip netns exec $CUSTOMER nft add rule inet guard input udp dport 5001 drop
  fi
}

case "${1:-}" in
  up) shift; up "$@" ;;
  down) down ;;
  *) echo "usage: $0 up [--rate R] [--loss N] [--nat] [--firewall] | down" >&2; exit 2 ;;
esac
