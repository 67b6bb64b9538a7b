#!/bin/sh
# Stand-in for /usr/sbin/ioreg on an Apple silicon Mac. Answers
# "ioreg -rd1 -c IOPlatformExpertDevice".
# Knobs in $PAVRIN_STANDIN_STATE/ioreg/:
#   IOPlatformUUID     the hardware UUID to print
#   no-IOPlatformUUID  leave the IOPlatformUUID line out
#   exit-status        print as usual, then exit with this status
state=${PAVRIN_STANDIN_STATE:+$PAVRIN_STANDIN_STATE/ioreg}
knob() { [ -n "$state" ] && [ -e "$state/$1" ]; }
value() { if knob "$1"; then cat "$state/$1"; else printf '%s' "$2"; fi; }
finish() { if knob exit-status; then exit "$(cat "$state/exit-status")"; fi; exit 0; }

if [ "$*" != "-rd1 -c IOPlatformExpertDevice" ]; then
  echo "usage: ioreg (stand-in) -rd1 -c IOPlatformExpertDevice" >&2
  exit 1
fi

cat <<'END'
+-o J316sAP  <class IOPlatformExpertDevice, id 0x100000227, registered, matched, active, busy 0 (142 ms), retain 37>
    {
      "IOPolledInterface" = "AppleARMWatchdogTimerHibernateHandler is not serializable"
      "#address-cells" = <02000000>
      "AAPL,phandle" = <01000000>
      "serial-number" = <46565846433051315136000000000000000000000000000000000000000000000000>
      "IOBusyInterest" = "IOCommand is not serializable"
      "target-type" = <"J316s">
      "platform-name" = <7436303030000000000000000000000000000000000000000000000000000000>
      "secure-root-prefix" = <"md">
      "name" = <"device-tree">
      "region-info" = <4c4c2f4100000000000000000000000000000000000000000000000000000000>
      "manufacturer" = <"Apple Inc.">
      "compatible" = <"J316sAP","MacBookPro18,2","AppleARM">
      "config-number" = <00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000>
      "IOPlatformSerialNumber" = "FVFXFC0Q1Q6"
      "regulatory-model-number" = <4132343835000000000000000000000000000000000000000000000000000000>
      "time-stamp" = <"Fri May 10 21:18:49 PDT 2024">
      "clock-frequency" = <00366e01>
      "model" = <"MacBookPro18,2">
      "mlb-serial-number" = <43303231333534303033465130364d4141000000000000000000000000000000>
      "model-number" = <5a31344d30303032414c4c2f4100000000000000000000000000000000000000>
      "IONWInterrupts" = "IONWInterrupts"
      "model-config" = <"SUNWAY;MoPED=0x803914B08BE6C5AF0E6C990D7D8240DA4CAC2FF1">
      "device_type" = <"bootrom">
      "#size-cells" = <02000000>
END
if ! knob no-IOPlatformUUID; then
  printf '      "IOPlatformUUID" = "%s"\n' "$(value IOPlatformUUID 6A1B5B3E-5C1F-5D8A-9B0E-2F4C7D31A9E4)"
fi
printf '    }\n    \n'
finish
