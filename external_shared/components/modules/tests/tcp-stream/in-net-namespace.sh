#!/bin/sh
# Runs a command in a network namespace of its own with only a loopback
# interface, so that the stream tests may listen on the instrument's fixed
# port on every address without touching the machine's network.
exec unshare --net -- /bin/sh -ec 'ip link set lo up; exec "$@"' sh "$@"
