#!/bin/sh
# Stand-in for /usr/sbin/networksetup on an Apple silicon MacBook Pro. One function per
# option below; add an option by adding a function and its line in the dispatch at the end.
# Knobs in $PAVRIN_STANDIN_STATE/networksetup/:
#   hardware-ports  the Mac's hardware ports, one a line: name, device and Ethernet address
#                   separated by tabs, in the order networksetup lists them
#   exit-status     print as usual, then exit with this status
state=${PAVRIN_STANDIN_STATE:+$PAVRIN_STANDIN_STATE/networksetup}
knob() { [ -n "$state" ] && [ -e "$state/$1" ]; }
finish() { if knob exit-status; then exit "$(cat "$state/exit-status")"; fi; exit 0; }
tab=$(printf '\t')

hardware_ports() {
  if knob hardware-ports; then
    cat "$state/hardware-ports"
  else
    printf '%s\t%s\t%s\n' \
      "Thunderbolt Bridge" bridge0 36:8f:42:7b:1c:00 \
      "Wi-Fi" en0 3c:a6:f6:12:8e:4b \
      "Thunderbolt 1" en1 36:8f:42:7b:1c:04 \
      "Thunderbolt 2" en2 36:8f:42:7b:1c:08
  fi
}

list_all_hardware_ports() {
  echo
  hardware_ports | while IFS="$tab" read -r port device address; do
    [ -n "$port" ] || continue
    printf 'Hardware Port: %s\nDevice: %s\nEthernet Address: %s\n\n' "$port" "$device" "$address"
  done
  printf 'VLAN Configurations\n===================\n'
}

usage() {
  echo "networksetup (stand-in): unsupported arguments: $*" >&2
  exit 1
}

case "$1" in
  -listallhardwareports) [ $# -eq 1 ] || usage "$@"; list_all_hardware_ports ;;
  *) usage "$@" ;;
esac
finish
