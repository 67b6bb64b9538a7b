#!/bin/sh
# Stand-in for macOS's /usr/bin/shasum, for "shasum -a 256 [FILE...]": one line per input in
# the real program's format, "<64 hex digits>  <name>" ("-" for standard input).
if [ "$#" -lt 2 ] || [ "$1" != "-a" ] || [ "$2" != "256" ]; then
  echo "shasum stand-in: only -a 256 is supported" >&2
  exit 1
fi
shift 2
exec /usr/bin/sha256sum "$@"
