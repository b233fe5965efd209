#!/bin/sh
# Runs a command in a network namespace of its own whose "usb0" is one end of
# a veth pair (192.0.2.1/30); the other end (192.0.2.2/30) lies in a second
# namespace, named in OX_PEER_NETNS, where the tests start their peers with
# "ip netns exec". The peer namespace is removed at the end.
exec unshare --net -- /bin/sh -ec '
peer="oxpeer$$"
ip netns add "$peer"
trap "ip netns del \"$peer\"" EXIT
ip link set lo up
ip link add usb0 type veth peer name peer0
ip link set peer0 netns "$peer"
ip addr add 192.0.2.1/30 dev usb0
ip link set usb0 up
ip -n "$peer" link set lo up
ip -n "$peer" addr add 192.0.2.2/30 dev peer0
ip -n "$peer" link set peer0 up
status=0
OX_PEER_NETNS="$peer" "$@" || status=$?
exit $status
' sh "$@"
