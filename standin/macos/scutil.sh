#!/bin/sh
# Stand-in for /usr/sbin/scutil: "--get ComputerName" and "--nc list".
# Knobs in $PAVRIN_STANDIN_STATE/scutil/:
#   ComputerName          the name to print (may be empty or white space)
#   ComputerName-not-set  answer as a Mac whose name was never set
#   vpn-disconnected      "--nc list" shows a configured VPN service that is not connected
#   vpn-connected         "--nc list" shows a connected VPN service
#   exit-status           print as usual, then exit with this status
state=${PAVRIN_STANDIN_STATE:+$PAVRIN_STANDIN_STATE/scutil}
knob() { [ -n "$state" ] && [ -e "$state/$1" ]; }
value() { if knob "$1"; then cat "$state/$1"; else printf '%s' "$2"; fi; }
finish() { if knob exit-status; then exit "$(cat "$state/exit-status")"; fi; exit 0; }

# One service line of "--nc list": enabled mark, "(status)" padded to 16, service id,
# interface display name padded to 18, quoted service name padded to 32, [type].
nc_service() {
  printf '%s %-16s %s %-18s %-32s [%s]\n' "$1" "($2)" "$3" "$4" "\"$5\"" "$6"
}

case "$*" in
  "--get ComputerName")
    if knob ComputerName-not-set; then
      echo "ComputerName: not set"
      exit 1
    fi
    printf '%s\n' "$(value ComputerName 'Alex’s MacBook Pro')"
    ;;
  "--nc list")
    echo "Available network connection services in the current set (*=enabled):"
    if knob vpn-disconnected; then
      nc_service "*" Disconnected 8F4C2A6E-31B7-4D95-A0E2-7C5B19D3E846 "L2TP" "Office L2TP" \
        "PPP:L2TP"
    fi
    if knob vpn-connected; then
      nc_service "*" Connected 2B7E9D14-6A3F-4C81-9E55-D0F3A7B26C19 "IKEv2" "Travel VPN" \
        "VPN:com.apple.neplugin.IKEv2"
    fi
    ;;
  *)
    echo "usage: scutil (stand-in) --get ComputerName | --nc list" >&2
    exit 1
    ;;
esac
finish
