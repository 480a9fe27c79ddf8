#!/usr/bin/env bash
# A production bench: several clips on one computer, each on an adapter of its own (nimbrel
# --adapter 0, 1, 2, 3), one loop per clip, all side by side. Each loop waits for a board on its
# clip, updates it, prints one result line that names the clip, waits for the board to come off,
# and starts over.
#
#   bash production-bench.sh fw.bin alpha_race
#   CLIPS=2 BOARDS=50 bash production-bench.sh fw.bin alpha_race
#   RELEASE=v2.2.1 bash production-bench.sh fw.bin alpha_race     # fetches fw.bin first
#
# Or source it (". production-bench.sh") and then run production_bench IMAGE MODEL. Sourced or
# pasted into a shell it only defines functions, and nothing in it ends that shell.
#
# Settings from the environment: CLIPS (4), BOARDS (boards per clip, 0 until stopped; 0),
# WAIT (seconds a clip waits for the next board; 3600), NIMBREL (the command; nimbrel),
# RELEASE (a release of the catalogue to download into IMAGE first, replacing it; none).
#
# It runs in the bench's working folder: dll/CH341DLL.DLL, and the stored catalogue in
# Data/Github/, whose VTX header gives MODEL's target id. Offline (no RELEASE) the catalogue must
# be there already (nimbrel releases --refresh once with a network, or a copy of Data/Github/):
# without it every clip stops with status 2.
#
# What each status of nimbrel update means here:
#   0    done: PASS.
#   1    the flash was touched and may differ: restore it from the backup the line names, or update
#        the board again.
#   2    bad input (the image, the model, no stored catalogue) or a backup that cannot be stored:
#        the loop ends; fix the command or the disk.
#   3    no adapter, no flash, or the adapter held by another program: clip the board again.
#   4    the network or the catalogue failed (RELEASE): nothing starts; check the connection.
#   5    the flash is write-protected: nimbrel unprotect, then the update once more.
#   130  stopped (Ctrl+C): the loop ends. An update that has begun erasing finishes first.

# A text field of the one JSON object nimbrel --json printed into file $2; "" when absent.
bench_field() {
    sed -n 's/.*"'"$1"'":"\(\([^"\\]\|\\.\)*\)".*/\1/p' "$2"
}

# Waits for process $1, through the traps that cut a wait short; its status.
bench_wait() {
    while kill -0 "$1" 2>/dev/null; do wait "$1"; done
    wait "$1"
}

# nimbrel with these arguments, run so that a stop request of the loop reaches it; its status.
bench_nimbrel() {
    "$NIMBREL" "$@" &
    child=$!
    bench_wait "$child"
    local status=$?
    child=
    return "$status"
}

# One result line for board $2 of clip $1, whose update ended with status $3 and the JSON of
# file $4.
bench_say() {
    local clip=$1 board=$2 status=$3 backup reason
    backup=$(bench_field backup "$4")
    reason=$(bench_field reason "$4")
    case $status in
        0) echo "clip $clip board $board: PASS" ;;
        1) if [ -n "$backup" ]; then
               # Quoted for the shell, so the command pastes as it stands whatever the folder's name.
               echo "clip $clip board $board: FAIL, the flash may differ ($reason): restore it with" \
                    "$(printf %q "$NIMBREL") restore $(printf %q "$backup") --adapter $clip, or update it again"
           else
               echo "clip $clip board $board: FAIL ($reason): update it again"
           fi ;;
        2) echo "clip $clip: the command is wrong ($reason): fix it; this clip stops" ;;
        3) echo "clip $clip board $board: no board, or the adapter is held ($reason): clip it again" ;;
        5) echo "clip $clip board $board: write-protected: lifting the protection, then once more" ;;
        130) echo "clip $clip: stopped" ;;
        *) echo "clip $clip board $board: nimbrel ended with status $status ($reason)" ;;
    esac
}

# The loop of clip $1: boards updated with image $2 for model $3 until BOARDS are done, passed or
# failed (status 0), a stop request (130) or bad input (2).
bench_clip() {
    local clip=$1 image=$2 model=$3 board=0 status=0 stop='' child='' json
    json=$(mktemp) || return 1
    trap 'stop=1; [ -n "$child" ] && kill -INT "$child" 2>/dev/null' INT TERM
    while [ -z "$stop" ] && { [ "$BOARDS" -eq 0 ] || [ "$board" -lt "$BOARDS" ]; }; do
        board=$((board + 1))
        bench_nimbrel update "$image" --model "$model" --adapter "$clip" --skip-same --wait "$WAIT" --json \
            --quiet >"$json" 2>/dev/null
        status=$?
        if [ "$status" -eq 5 ]; then
            bench_say "$clip" "$board" 5 "$json"
            bench_nimbrel unprotect --adapter "$clip" --quiet >/dev/null 2>&1
            bench_nimbrel update "$image" --model "$model" --adapter "$clip" --json --quiet >"$json" 2>/dev/null
            status=$?
        fi
        bench_say "$clip" "$board" "$status" "$json"
        case $status in
            2 | 130) break ;;
            # No board came, or it was not held fast: this one is not done.
            3) board=$((board - 1)); sleep 1; continue ;;
        esac
        [ "$BOARDS" -ne 0 ] && [ "$board" -ge "$BOARDS" ] && break
        # The board comes off before the next one goes on: probe fails once no flash answers.
        while [ -z "$stop" ] && bench_nimbrel probe --adapter "$clip" --quiet >/dev/null 2>&1; do sleep 1; done
    done
    rm -f "$json"
    if [ "$status" -eq 2 ]; then return 2; fi
    if [ -n "$stop" ] || [ "$status" -eq 130 ]; then
        [ "$status" -ne 130 ] && echo "clip $clip: stopped"
        return 130
    fi
    return 0
}

# The bench: IMAGE for MODEL on CLIPS clips side by side. Its status: 0 when every clip did its
# boards, else the last clip's that did not (2, 4, 130). A subshell: its traps and settings stay
# in it, whoever sourced the file.
production_bench() (
    image=$1 model=$2
    NIMBREL=${NIMBREL:-nimbrel} CLIPS=${CLIPS:-4} BOARDS=${BOARDS:-0} WAIT=${WAIT:-3600}
    if [ -z "$model" ]; then
        echo "usage: production_bench IMAGE MODEL (settings: CLIPS, BOARDS, WAIT, NIMBREL, RELEASE)" >&2
        return 2
    fi
    if [ -n "$RELEASE" ]; then
        "$NIMBREL" releases --refresh --quiet >/dev/null && "$NIMBREL" download "$RELEASE" "$model" -o "$image" --force --quiet >/dev/null
        status=$?
        if [ "$status" -ne 0 ]; then
            echo "$RELEASE for $model could not be fetched (status $status: 4 is the network, 2 an unknown release or a folder that cannot be written)" >&2
            return "$status"
        fi
    fi
    if [ ! -f "$image" ]; then
        echo "no image $image" >&2
        return 2
    fi
    pids=
    # Ctrl+C reaches every nimbrel of the bench at once; the loops end by themselves. A TERM to
    # the bench is passed on to them.
    trap ':' INT
    trap 'kill -TERM $pids 2>/dev/null' TERM
    for ((clip = 0; clip < CLIPS; ++clip)); do
        bench_clip "$clip" "$image" "$model" &
        pids="$pids $!"
    done
    status=0
    for pid in $pids; do
        bench_wait "$pid" || status=$?
    done
    return "$status"
)

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    production_bench "$@"
fi
