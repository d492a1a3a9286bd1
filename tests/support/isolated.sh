#!/bin/sh
# Runs a test in a network namespace of its own where only loopback exists, so a
# test that loads servers (and so starts their probes) never sends a packet to
# another machine. Used as: unshare -rn -- sh isolated.sh TEST [ARGS...]
ip link set lo up 2>/dev/null || true
exec "$@"
