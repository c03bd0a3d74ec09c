#!/bin/sh
# Runs a test command with HOME, the XDG folders and TMPDIR pointed at a fresh temporary
# folder, so no test (nor the browser it starts) touches the real home folder.
set -eu
base="$(mktemp -d "${TMPDIR:-/tmp}/ambrel-ui-test.XXXXXX")"
trap 'rm -rf "$base"' EXIT INT TERM
mkdir -p "$base/home" "$base/config" "$base/cache" "$base/data" "$base/tmp"
export HOME="$base/home"
export XDG_CONFIG_HOME="$base/config"
export XDG_CACHE_HOME="$base/cache"
export XDG_DATA_HOME="$base/data"
export TMPDIR="$base/tmp"
export AMBREL_VITE_CACHE="$base/vite"
set +e
"$@"
status=$?
set -e
exit "$status"
