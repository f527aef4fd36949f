# Shell helpers for the tests that drive whole GIMP processes: a throwaway
# profile with the plug-in behind a wrapper that records every start, the
# sanitizer environment that reaches the plug-in through GIMP, a Script-Fu
# server client, and waiting for processes. Sourced, not run.

# make_profile DIR PLUGIN [RUNNER...]: a GIMP2_DIRECTORY in DIR/profile whose
# plug-in is a wrapper that appends "PID ARGS" to DIR/starts.log and then
# runs PLUGIN (through RUNNER, e.g. /usr/bin/time, if given) in its place.
make_profile() {
    local dir=$1 plugin=$2
    shift 2
    local profile=$dir/profile
    mkdir -p "$profile"/{plug-ins/mean-hue-remap,gradients,brushes,patterns,palettes,fonts}
    local wrapper=$profile/plug-ins/mean-hue-remap/mean-hue-remap
    {
        echo '#!/bin/sh'
        printf 'echo "$$ $*" >> %q\n' "$dir/starts.log"
        printf 'exec'
        printf ' %q' "$@" "$(readlink -f "$plugin")"
        printf ' "$@"\n'
    } >"$wrapper"
    chmod +x "$wrapper"
    : >"$dir/starts.log"
    export GIMP2_DIRECTORY=$profile
    # A sanitizer build reports into DIR/sanitizer.* instead of a stderr that
    # GIMP swallows; check_sanitizer_logs fails on any such report.
    export ASAN_OPTIONS=log_path=$dir/sanitizer.asan:detect_leaks=1
    export UBSAN_OPTIONS=log_path=$dir/sanitizer.ubsan:print_stacktrace=1
}

check_sanitizer_logs() {
    local dir=$1 report
    for report in "$dir"/sanitizer.*; do
        [ -e "$report" ] || continue
        echo "sanitizer report from the plug-in ($report):" >&2
        cat "$report" >&2
        return 1
    done
}

# The PIDs of the plug-in's starts for a run (not a query), in order.
run_pids() {
    awk '/ -run /{print $1}' "$1/starts.log"
}

# True while PID exists and is not a zombie (an orphan may stay unreaped).
alive() {
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

# wait_for SECONDS COMMAND...: polls COMMAND every 0.05 s; false on time-out.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}

# script_fu PORT EXPRESSION: one request to plug-in-script-fu-server on
# 127.0.0.1; prints the answer's text, fails when it reports an error.
# Requests and answers are 'G', (error byte,) a 16-bit big-endian length
# and the text.
script_fu() {
    local port=$1 expression=$2 length header
    length=$(printf %s "$expression" | LC_ALL=C wc -c)
    exec {fd}<>"/dev/tcp/127.0.0.1/$port" || return 2
    {
        printf G
        printf "\\$(printf %03o $((length >> 8)))\\$(printf %03o $((length & 255)))"
        printf %s "$expression"
    } >&"$fd"
    read -ra header < <(head -c 4 <&"$fd" | od -An -tu1)
    head -c $((header[2] * 256 + header[3])) <&"$fd"
    exec {fd}<&-
    [ "${header[0]:-}" = 71 ] && [ "${header[1]:-}" = 0 ]
}

# The PIDs of every live process started with this profile: GIMP, its
# plug-ins and anything they started inherit GIMP2_DIRECTORY.
profile_pids() {
    local environ
    for environ in /proc/[0-9]*/environ; do
        if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "GIMP2_DIRECTORY=$GIMP2_DIRECTORY"; then
            environ=${environ#/proc/}
            echo "${environ%/environ}"
        fi
    done
}

# Ends whatever this profile left running; for the EXIT trap.
end_profile_processes() {
    local pid
    for pid in $(profile_pids); do
        [ "$pid" != $$ ] && kill -9 "$pid" 2>/dev/null || true
    done
}
