#!/bin/sh
# Runs a command on a private system bus in private IPC, mount and network
# namespaces, where it may start the process-image fixture under its fixed key.
top="$(cd "$(dirname "$0")/../.." && pwd)"
exec "$top/scripts/with-private-bus" \
  "$top/external_shared/components/core-system/tests/support/in-ipc-namespace.sh" "$@"
