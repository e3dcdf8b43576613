#!/bin/sh
# A chain of network namespaces for the traceroute tests: client - router 1 - router 2 - server,
# joined by veth pairs, IPv4 10.91.{1,2,3}.0/24 and IPv6 fd91:{1,2,3}::/64, forwarding on in
# the routers. "up P [drop]" builds it under the prefix P ("drop": router 2 sends no
# time-exceeded messages); "down P" removes it.
set -e
P=$2
case "$1" in
down)
  for n in c r1 r2 s; do ip netns del "$P$n" 2>/dev/null || true; done
  exit 0 ;;
up) ;;
*) echo "usage: $0 up|down PREFIX [drop]" >&2; exit 2 ;;
esac
for n in c r1 r2 s; do ip netns add "$P$n"; ip -n "$P$n" link set lo up; done
link() {  # link A B subnet: A gets .1, B gets .2
  ip link add "$P$1$2" type veth peer name "$P$2$1"
  ip link set "$P$1$2" netns "$P$1"
  ip link set "$P$2$1" netns "$P$2"
  ip -n "$P$1" addr add "10.91.$3.1/24" dev "$P$1$2"
  ip -n "$P$2" addr add "10.91.$3.2/24" dev "$P$2$1"
  ip -n "$P$1" addr add "fd91:$3::1/64" dev "$P$1$2" nodad
  ip -n "$P$2" addr add "fd91:$3::2/64" dev "$P$2$1" nodad
  # No duplicate address detection, so that no address waits tentative once the links are up.
  ip netns exec "$P$1" sysctl -qw "net.ipv6.conf.$P$1$2.accept_dad=0"
  ip netns exec "$P$2" sysctl -qw "net.ipv6.conf.$P$2$1.accept_dad=0"
  ip -n "$P$1" link set "$P$1$2" up
  ip -n "$P$2" link set "$P$2$1" up
}
link c r1 1
link r1 r2 2
link r2 s 3
for r in r1 r2; do
  ip netns exec "$P$r" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
done
ip -n "${P}c" route add default via 10.91.1.2
ip -n "${P}c" -6 route add default via fd91:1::2
ip -n "${P}r1" route add 10.91.3.0/24 via 10.91.2.2
ip -n "${P}r1" -6 route add fd91:3::/64 via fd91:2::2
ip -n "${P}r2" route add 10.91.1.0/24 via 10.91.2.1
ip -n "${P}r2" -6 route add fd91:1::/64 via fd91:2::1
ip -n "${P}s" route add default via 10.91.3.1
ip -n "${P}s" -6 route add default via fd91:3::1
if [ "$3" = drop ]; then
  # Router 2 discards the ICMP messages it makes itself for the client's network (its
  # time-exceeded messages); what it forwards goes on.
  ip -n "${P}r2" rule add iif lo to 10.91.1.0/24 ipproto icmp blackhole
  ip -n "${P}r2" -6 rule add iif lo to fd91:1::/64 ipproto ipv6-icmp blackhole
fi
