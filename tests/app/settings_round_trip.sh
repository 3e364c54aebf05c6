#!/usr/bin/env bash
# The standalone shell saves the plug-in state in its settings file when the window is closed, and
# restores it at the next start. A state that was not restored would carry a newly drawn instance id, so
# the second run saves exactly what the first one did only when the round trip works.
set -euo pipefail
app=$1
close_window=$2

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config
settings=$home/.config/Varelon.settings

saved_state() {
    local state
    state=$(sed -n 's/.*name="filterState" val="\([^"]*\)".*/\1/p' "$settings")
    [ -n "$state" ] || { echo "no saved state in $settings" >&2; exit 1; }
    echo "$state"
}

run_once() {
    coproc closer { "$close_window" Varelon; }
    local closer_pid=$closer_PID ready
    read -r ready <&"${closer[0]}"
    "$app" > "$home/app.log" 2>&1 &
    local pid=$!
    wait "$closer_pid"
    wait "$pid"
}

run_once
first=$(saved_state)
run_once
second=$(saved_state)
[ "$first" = "$second" ] || { echo "the state changed across a save and restore" >&2; exit 1; }
echo "state restored and saved again unchanged"
