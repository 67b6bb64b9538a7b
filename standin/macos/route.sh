#!/bin/sh
# Stand-in for /sbin/route: "route -n get -ifscope DEVICE default", the default route scoped
# to one interface.
# Knobs in $PAVRIN_STANDIN_STATE/route/:
#   default-routes  the interfaces that have a default route, one a line: the device and,
#                   unless the route has none, its gateway; an empty file means no default
#                   route at all (without the file: en0 through 192.168.1.1)
state=${PAVRIN_STANDIN_STATE:+$PAVRIN_STANDIN_STATE/route}
knob() { [ -n "$state" ] && [ -e "$state/$1" ]; }

default_routes() {
  if knob default-routes; then cat "$state/default-routes"; else echo "en0 192.168.1.1"; fi
}

if [ $# -ne 5 ] || [ "$1" != "-n" ] || [ "$2" != "get" ] || [ "$3" != "-ifscope" ] ||
   [ "$5" != "default" ]; then
  echo "usage: route (stand-in) -n get -ifscope DEVICE default" >&2
  exit 1
fi
device=$4

# "+GATEWAY" (just "+" without a gateway) for a device with a default route.
match=$(default_routes | awk -v d="$device" '$1 == d { print "+" $2; exit }')
if [ -z "$match" ]; then
  echo "route: writing to routing socket: not in table" >&2
  exit 1
fi
gateway=${match#+}

echo "   route to: default"
echo "destination: default"
echo "       mask: default"
if [ -n "$gateway" ]; then
  echo "    gateway: $gateway"
  flags="UP,GATEWAY,DONE,STATIC,PRCLONING,IFSCOPE,GLOBAL"
else
  flags="UP,DONE,STATIC,PRCLONING,IFSCOPE,GLOBAL"
fi
echo "  interface: $device"
echo "      flags: <$flags>"
echo " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire"
echo "       0         0         0         0         0         0      1500         0 "
exit 0
