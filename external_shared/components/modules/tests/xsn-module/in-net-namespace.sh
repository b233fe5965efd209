#!/bin/sh
# Runs a command in a network namespace of its own with only the loopback
# interface up, so that tests using the hub's fixed port 5555 neither meet
# each other nor a hub running on the machine.
exec unshare --net -- /bin/sh -c 'ip link set lo up && exec "$@"' sh "$@"
