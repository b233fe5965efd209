#!/bin/sh
# Runs a command in private IPC, mount and network namespaces with a /dev/shm
# of its own and the loopback interface up, so that tests using the process
# image's fixed key and object names, or the instrument's fixed ports (the
# NTP daemon's control port 127.0.0.1:123 among them), run side by side
# without touching each other or the machine's objects.
exec unshare --ipc --mount --net --propagation private -- /bin/sh -c \
  'ip link set lo up && mount -t tmpfs -o size=16m,mode=1777 ox-test-shm /dev/shm && OX_PRIVATE_IPC=1 exec "$@"' sh "$@"
