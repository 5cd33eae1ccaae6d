#!/bin/sh
# Replays a corpus with a fresh TMPDIR and fails when the replay leaves anything in it.
set -eu
scratch=$(mktemp -d)
TMPDIR=$scratch "$@" >/dev/null
left=$(ls -A "$scratch")
rm -rf "$scratch"
if [ -n "$left" ]; then
  echo "left behind in TMPDIR: $left" >&2
  exit 1
fi
