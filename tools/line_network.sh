#!/usr/bin/env bash
# A small network of its own for the end-to-end tests, the relay's loss test,
# the demo and the benchmarks (needs root). By default:
#
#   lcl-server 198.51.100.1 --- lcl-router --- 203.0.113.2 lcl-customer
#   (test and results servers)   shaping, loss   (Linecheck, Benchrelay)
#
# The line is shaped on the router's egress towards the customer with tbf,
# so excess is dropped in the network as on a real line; loss is a random
# drop rule in the router. With --direct the two hosts share one link and no
# router: the server's egress is shaped and the customer's input drops.
#
#   lcl-server 198.51.100.1 ------------------- 198.51.100.2 lcl-customer
#
# Only these namespaces carry the traffic. Every namespace keeps the
# kernel's own settings, the ICMP rate limit included (a closed port answers
# one host about once a second after a burst of six), as a customer's PC
# does.
#
#   line_network.sh up [--rate 20mbit|none] [--loss PERCENT] [--nat] [--firewall]
#                      [--icmp unlimited|dropped] [--direct] [--burst 64kb]
#                      [--latency 50ms] [--name lcl]
#   line_network.sh down [--name lcl]
#
# --name gives the namespaces (NAME-server, NAME-router, NAME-customer) and
# the links (NAME-s0 ...) another prefix, so that networks of different
# users can exist side by side; --rate none leaves the line unshaped.
# --icmp changes the customer's port-unreachables from the kernel's default:
# "unlimited" answers every datagram to a closed port, "dropped" sends none
# (an output rule, as security software or a firewall that drops ICMP does).
# The loss of --loss hits the stream's datagrams, not the short probes of
# the port check: it stands for a lossy line under load.
set -euo pipefail

usage() {
  echo "usage: $0 up [--rate R|none] [--loss N] [--nat] [--firewall] [--icmp unlimited|dropped]" \
    "[--direct] [--burst B] [--latency T] [--name PREFIX] | down [--name PREFIX]" >&2
  exit 2
}

name=lcl
# Sets the namespace and link names from the prefix; a link name has at
# most 15 characters.
set_names() {
  [[ $name =~ ^[a-z][a-z0-9]{0,11}$ ]] || { echo "bad name: $name" >&2; exit 2; }
  SERVER=$name-server
  ROUTER=$name-router
  CUSTOMER=$name-customer
}

down() {
  for ns in "$SERVER" "$ROUTER" "$CUSTOMER"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}

# A host: its namespace with loopback up.
add_host() {
  ip netns add "$1"
  ip -n "$1" link set lo up
}

# Server, router and customer: the customer's public address is configured
# on its own interface.
routed_line() {
  add_host "$ROUTER"
  ip link add "$name-s0" netns "$SERVER" type veth peer name "$name-r0" netns "$ROUTER"
  ip link add "$name-c0" netns "$CUSTOMER" type veth peer name "$name-r1" netns "$ROUTER"

  ip -n "$SERVER" addr add 198.51.100.1/24 dev "$name-s0"
  ip -n "$SERVER" link set "$name-s0" up
  ip -n "$SERVER" route add default via 198.51.100.254

  ip -n "$ROUTER" addr add 198.51.100.254/24 dev "$name-r0"
  ip -n "$ROUTER" addr add 203.0.113.1/24 dev "$name-r1"
  ip -n "$ROUTER" link set "$name-r0" up
  ip -n "$ROUTER" link set "$name-r1" up
  ip netns exec "$ROUTER" sysctl -qw net.ipv4.ip_forward=1

  ip -n "$CUSTOMER" addr add 203.0.113.2/24 dev "$name-c0"
  ip -n "$CUSTOMER" link set "$name-c0" up
  ip -n "$CUSTOMER" route add default via 203.0.113.1
}

direct_line() {
  ip link add "$name-s0" netns "$SERVER" type veth peer name "$name-c0" netns "$CUSTOMER"
  ip -n "$SERVER" addr add 198.51.100.1/24 dev "$name-s0"
  ip -n "$CUSTOMER" addr add 198.51.100.2/24 dev "$name-c0"
  ip -n "$SERVER" link set "$name-s0" up
  ip -n "$CUSTOMER" link set "$name-c0" up
}

up() {
  local rate=20mbit burst=64kb latency=50ms loss=0 nat=0 firewall=0 direct=0 icmp=default
  while [ $# -gt 0 ]; do
    case "$1" in
      --rate) rate=$2; shift 2 ;;
      --burst) burst=$2; shift 2 ;;
      --latency) latency=$2; shift 2 ;;
      --loss) loss=$2; shift 2 ;;
      --nat) nat=1; shift ;;
      --firewall) firewall=1; shift ;;
      --icmp) icmp=$2; shift 2 ;;
      --direct) direct=1; shift ;;
      --name) name=$2; shift 2 ;;
      *) echo "unknown option $1" >&2; exit 2 ;;
    esac
  done
  case "$icmp" in
    default | unlimited | dropped) ;;
    *) echo "--icmp takes unlimited or dropped" >&2; exit 2 ;;
  esac
  if [ "$direct" = 1 ] && [ "$nat" = 1 ]; then
    echo "--nat needs the router (leave out --direct)" >&2
    exit 2
  fi
  set_names
  down
  add_host "$SERVER"
  add_host "$CUSTOMER"

  # Where the line towards the customer leaves, where its loss is drawn,
  # and the customer's address.
  local shaped filter hook customer_address
  if [ "$direct" = 1 ]; then
    direct_line
    shaped=(ip netns exec "$SERVER" tc qdisc add dev "$name-s0")
    filter=$CUSTOMER hook=input customer_address=198.51.100.2
  else
    routed_line
    shaped=(ip netns exec "$ROUTER" tc qdisc add dev "$name-r1")
    filter=$ROUTER hook=forward customer_address=203.0.113.2
  fi

  # The line towards the customer: tbf drops what exceeds the rate.
  if [ "$rate" != none ]; then
    "${shaped[@]}" root tbf rate "$rate" burst "$burst" latency "$latency"
  fi

  ip netns exec "$filter" nft add table inet line
  ip netns exec "$filter" nft "add chain inet line $hook { type filter hook $hook priority 0; }"
  if [ "$loss" != 0 ]; then
    ip netns exec "$filter" nft add rule inet line "$hook" ip daddr "$customer_address" udp dport 5001 \
      udp length '>' 100 numgen random mod 100 '<' "$loss" drop
  fi
  if [ "$nat" = 1 ]; then
    # The PC behind a router: the servers see the router's address.
    ip netns exec "$ROUTER" nft 'add chain inet line post { type nat hook postrouting priority 100; }'
    ip netns exec "$ROUTER" nft add rule inet line post oifname "$name-r0" masquerade
  fi
  if [ "$firewall" = 1 ]; then
    ip netns exec "$CUSTOMER" nft add table inet guard
    ip netns exec "$CUSTOMER" nft 'add chain inet guard input { type filter hook input priority 0; }'
    ip netns exec "$CUSTOMER" nft add rule inet guard input udp dport 5001 drop
  fi
  if [ "$icmp" = unlimited ]; then
    ip netns exec "$CUSTOMER" sysctl -qw net.ipv4.icmp_ratelimit=0
  elif [ "$icmp" = dropped ]; then
    ip netns exec "$CUSTOMER" nft add table inet silent
    ip netns exec "$CUSTOMER" nft 'add chain inet silent output { type filter hook output priority 0; }'
    ip netns exec "$CUSTOMER" nft add rule inet silent output icmp type destination-unreachable drop
  fi
}

command=${1:-}
[ $# -gt 0 ] && shift
case "$command" in
  up) up "$@" ;;
  down)
    case "${1:-}" in
      --name) name=${2:-}; [ $# -eq 2 ] || usage ;;
      "") ;;
      *) usage ;;
    esac
    set_names
    down
    ;;
  *) usage ;;
esac
