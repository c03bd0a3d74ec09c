#!/bin/sh
# with_silent_dns.sh COMMAND [ARG...]
# Runs COMMAND in private user, mount and network namespaces (loopback only)
# whose resolver asks 127.0.0.1:53 and waits long for an answer, with
# AMBREL_SILENT_DNS=1 set: a test there can hold that port without answering,
# and any name lookup then hangs. Nothing leaves the machine.
# Where the system refuses private user namespaces (a chroot, a locked-down
# kernel) the test is reported as skipped (exit 77), not failed.
set -eu
if ! unshare --user --map-root-user --mount --net true 2>/dev/null; then
  echo "with_silent_dns: private user namespaces are not permitted here; skipped"
  exit 77
fi
exec unshare --user --map-root-user --mount --net sh -c '
  set -eu
  conf=$(mktemp)
  trap "rm -f \"$conf\"" EXIT
  printf "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n" > "$conf"
  mount --bind "$conf" /etc/resolv.conf
  ip link set lo up
  AMBREL_SILENT_DNS=1 "$@"
' with_silent_dns "$@"
