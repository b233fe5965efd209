#!/bin/sh
# Runs a command in private IPC and mount namespaces with a /dev/shm of its
# own, so that tests using the process image's fixed key and object names
# run side by side without touching each other or the machine's objects.
exec unshare --ipc --mount --propagation private -- /bin/sh -c \
  'mount -t tmpfs -o size=16m,mode=1777 ox-test-shm /dev/shm && OX_PRIVATE_IPC=1 exec "$@"' sh "$@"
