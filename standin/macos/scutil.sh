#!/bin/sh
# Stand-in for /usr/sbin/scutil: "--get ComputerName".
# Knobs in $PAVRIN_STANDIN_STATE/scutil/:
#   ComputerName          the name to print (may be empty or white space)
#   ComputerName-not-set  answer as a Mac whose name was never set
#   exit-status           print as usual, then exit with this status
state=${PAVRIN_STANDIN_STATE:+$PAVRIN_STANDIN_STATE/scutil}
knob() { [ -n "$state" ] && [ -e "$state/$1" ]; }
value() { if knob "$1"; then cat "$state/$1"; else printf '%s' "$2"; fi; }
finish() { if knob exit-status; then exit "$(cat "$state/exit-status")"; fi; exit 0; }

case "$*" in
  "--get ComputerName")
    if knob ComputerName-not-set; then
      echo "ComputerName: not set"
      exit 1
    fi
    printf '%s\n' "$(value ComputerName 'Alex’s MacBook Pro')"
    ;;
  *)
    echo "usage: scutil (stand-in) --get ComputerName" >&2
    exit 1
    ;;
esac
finish
