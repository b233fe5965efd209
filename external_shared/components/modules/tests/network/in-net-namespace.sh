#!/bin/sh
# Runs a command in private network, mount and process-id namespaces: the
# interfaces eth0 and wlan0 exist (veth pairs whose peers eth0p and wlan0p
# stay down, so the interfaces can be brought up without a running link),
# usb0 does not, and /run is a private tmpfs, so that ifup --no-act and the
# tests' interface changes never reach the machine's network. The module
# looks for running daemons by name in /proc: a /proc of its own shows only
# this command's processes, not a "hostapd" that another test runs at the
# same time. The shell stays the namespace's first process (it reaps what
# is left to it) and gives the command's exit status.
exec unshare --net --mount --pid --fork --propagation private -- /bin/sh -c '
  set -e
  mount -t proc ox-test-proc /proc
  mount -t tmpfs -o size=16m,mode=0755 ox-test-run /run
  ip link set lo up
  ip link add eth0 type veth peer name eth0p
  ip link add wlan0 type veth peer name wlan0p
  "$@"' sh "$@"
