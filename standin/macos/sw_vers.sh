#!/bin/sh
# Stand-in for /usr/bin/sw_vers: the single-value forms.
# Knobs in $PAVRIN_STANDIN_STATE/sw_vers/:
#   ProductVersion  the version to print (one line)
#   exit-status     print as usual, then exit with this status
state=${PAVRIN_STANDIN_STATE:+$PAVRIN_STANDIN_STATE/sw_vers}
knob() { [ -n "$state" ] && [ -e "$state/$1" ]; }
value() { if knob "$1"; then cat "$state/$1"; else printf '%s' "$2"; fi; }
finish() { if knob exit-status; then exit "$(cat "$state/exit-status")"; fi; exit 0; }

case "$*" in
  -productName) echo "macOS" ;;
  -productVersion) printf '%s\n' "$(value ProductVersion 14.5)" ;;
  -buildVersion) echo "23F79" ;;
  *)
    echo "usage: sw_vers [-productName|-productVersion|-buildVersion]" >&2
    exit 1
    ;;
esac
finish
