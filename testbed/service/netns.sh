#!/usr/bin/env bash
# Network namespaces for whole calls on one machine: each SDK instance binds
# its media on its websocket's local address, so two instances need two
# addresses. One namespace holds the service, one namespace per participant;
# a veth pair joins each participant to the service.
#
#   netns.sh up N          make them; prints one JSON line describing them
#   netns.sh down [N]      remove every namespace of the prefix
#   netns.sh run N CMD...  make them, run CMD, remove them when CMD ends
#
# Addresses (198.18.0.0/15 is set aside for test networks and never routed
# beyond these namespaces): the service answers on 198.18.0.1 (on its
# loopback), participant P is 198.18.P.2 with the service end 198.18.P.1.
# Names start with $VESK_NETNS_PREFIX (default "vesk"): "<prefix>-svc" and
# "<prefix>-pP", so parallel runs can use prefixes of their own.
#
# Exit status 2 with a message when namespaces cannot be made (not root, or
# no permission in this sandbox): callers skip then.
set -euo pipefail

PREFIX="${VESK_NETNS_PREFIX:-vesk}"
SERVICE_NS="$PREFIX-svc"
SERVICE_ADDRESS="198.18.0.1"

usage() {
  echo "usage: $0 up N | down [N] | run N CMD..." >&2
  exit 64
}

check_count() {
  [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ] && [ "$1" -le 200 ] || {
    echo "netns: participant count must be 1..200" >&2
    exit 64
  }
  # Interface names have at most 15 characters: "<prefix>-s200".
  [ "${#PREFIX}" -le 10 ] || { echo "netns: prefix longer than 10 characters" >&2; exit 64; }
}

down() {
  local ns
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    case "$ns" in
      "$SERVICE_NS"|"$PREFIX"-p[0-9]*) ip netns del "$ns" 2>/dev/null || true ;;
    esac
  done
}

up() {
  local n="$1" p json
  if [ "$(id -u)" -ne 0 ] || ! ip netns add "$SERVICE_NS" 2>/dev/null; then
    echo "netns: cannot create network namespaces here (needs root and CAP_SYS_ADMIN)" >&2
    exit 2
  fi
  # Anything half-made is removed if a later step fails.
  trap 'down' ERR
  ip -n "$SERVICE_NS" link set lo up
  ip -n "$SERVICE_NS" addr add "$SERVICE_ADDRESS/32" dev lo
  # Packets for the loopback address arrive on the veth ends.
  ip netns exec "$SERVICE_NS" sysctl -q -w net.ipv4.conf.all.rp_filter=0 >/dev/null
  json="{\"service_ns\": \"$SERVICE_NS\", \"service_address\": \"$SERVICE_ADDRESS\", \"participants\": ["
  for p in $(seq 1 "$n"); do
    local ns="$PREFIX-p$p" s="$PREFIX-s$p" c="$PREFIX-c$p"
    ip netns add "$ns"
    ip link add "$s" type veth peer name "$c"
    ip link set "$s" netns "$SERVICE_NS"
    ip link set "$c" netns "$ns"
    ip -n "$SERVICE_NS" addr add "198.18.$p.1/24" dev "$s"
    ip -n "$ns" addr add "198.18.$p.2/24" dev "$c"
    ip netns exec "$SERVICE_NS" sysctl -q -w "net.ipv4.conf.$s.rp_filter=0" >/dev/null
    ip -n "$SERVICE_NS" link set "$s" up
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "$c" up
    ip -n "$ns" route add "$SERVICE_ADDRESS/32" via "198.18.$p.1"
    [ "$p" -gt 1 ] && json+=", "
    json+="{\"ns\": \"$ns\", \"address\": \"198.18.$p.2\"}"
  done
  trap - ERR
  echo "$json]}"
}

[ $# -ge 1 ] || usage
case "$1" in
  up)
    [ $# -eq 2 ] || usage
    check_count "$2"
    down
    up "$2"
    ;;
  down)
    down
    ;;
  run)
    [ $# -ge 3 ] || usage
    check_count "$2"
    n="$2"
    shift 2
    down
    trap 'down' EXIT
    trap 'exit 143' TERM
    trap 'exit 130' INT
    up "$n"
    "$@"
    ;;
  *)
    usage
    ;;
esac
