#!/usr/bin/env bash
# The main job end to end: kvrn-serve streams a clip, kvrn-host records it
# through the plug-in, exports the take as BVH, and the take is checked against
# the clip joint by joint in world space. With --loss N the server leaves every
# N-th frame out of the live stream; the device's take report names the missing
# ids, a retrieval fills them, and the take must end complete.
#
# usage: apps/demo/demo.sh [CLIP.bvh] [--loss N] [--out DIR] [--view]
#   KVRN_BUILD_DIR         build folder holding bin/ and lib/ (default: build/)
#   KVRN_DEMO_SERVE_ARGS   extra kvrn-serve options, e.g. "--drop-every 100"
#   BRELT_KVRNTC_RATE      the device's timecode rate (default NTSC_FULL); kvrn-serve
#                          stamps its timecode at the same rate
#
# Every figure in the summary comes from the device's take report (kvrn-host
# report) or from kvrn-serve's own counters.
#
# Exit status: 0 the take holds every frame and matches the clip within 1e-4
# of the skeleton's height; 1 a frame is missing or the error is larger; 2 the
# tools, the clip or a process failed.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${KVRN_BUILD_DIR:-$ROOT/build}" 2>/dev/null && pwd) || BUILD=${KVRN_BUILD_DIR:-$ROOT/build}
SERVE=$BUILD/bin/kvrn-serve
HOST=$BUILD/bin/kvrn-host
BVH=$BUILD/bin/kvrn-bvh
PLUGIN=$BUILD/lib/libdevicekvrn.so
CLIP=$ROOT/data/131_01.bvh
OUT=""
LOSS=0
VIEW=""
# The take must match the clip this closely, as a fraction of the skeleton's height.
TOLERANCE=1e-4

usage() {
    cat <<USAGE
usage: ./run demo [CLIP.bvh] [--loss N] [--out DIR] [--view]

Streams CLIP (default data/131_01.bvh) from kvrn-serve into kvrn-host, records
the whole clip through the plug-in, exports the take as BVH and compares it
with the clip. The summary's figures come from the device's take report and
kvrn-serve's counters: frames played and left out, frames stored and keyed,
missing frame ids, the take's first and last timecode, keying time and the
largest joint-position error. Everything goes to one folder (default
out/demo-<timestamp>/), named in the summary.

  --loss N   kvrn-serve leaves every N-th frame out of the live stream; the
             report lists the missing ids, a retrieval fills them, and the
             retrieved take must be complete and match the clip.
  --view     then serves kvrn-view on the take overlaid on the clip and
             prints its address (KVRN_VIEW_PORT, default a free port) until
             Ctrl-C.

Exit status: 0 success; 1 a frame is missing or the error exceeds
$TOLERANCE of the skeleton's height; 2 a tool, the clip or a process failed.
USAGE
}

while (($#)); do
    case "$1" in
    -h | --help)
        usage
        exit 0
        ;;
    --view)
        VIEW=1
        shift
        ;;
    --loss)
        [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -ge 2 ] || {
            echo "demo: --loss needs a whole number of at least 2 (every N-th frame is lost)" >&2
            exit 2
        }
        LOSS=$2
        shift 2
        ;;
    --out)
        [ $# -ge 2 ] || {
            echo "demo: --out needs a folder" >&2
            exit 2
        }
        OUT=$2
        shift 2
        ;;
    -*)
        echo "demo: unknown option $1 (see --help)" >&2
        exit 2
        ;;
    *)
        CLIP=$1
        shift
        ;;
    esac
done

die() {
    echo "demo: $*" >&2
    exit 2
}

for f in "$SERVE" "$HOST" "$BVH" "$PLUGIN"; do
    [ -x "$f" ] || [ -r "$f" ] || die "$f is missing; build first (./run build)"
done
[ -r "$CLIP" ] || die "cannot read the clip $CLIP"
CLIP=$(cd "$(dirname "$CLIP")" && pwd)/$(basename "$CLIP")

if [ -z "$OUT" ]; then
    OUT=$ROOT/out/demo-$(date +%Y%m%d-%H%M%S)
    n=1
    while [ -e "$OUT" ]; do
        OUT=$ROOT/out/demo-$(date +%Y%m%d-%H%M%S)-$n
        n=$((n + 1))
    done
fi
mkdir -p "$OUT" || die "cannot create $OUT"
OUT=$(cd "$OUT" && pwd)

# The clip: its frame count and rate bound every wait below.
if ! "$BVH" info "$CLIP" >"$OUT/clip-info.txt" 2>"$OUT/clip-info.err"; then
    echo "demo: the clip cannot be read:" >&2
    cat "$OUT/clip-info.err" >&2
    exit 2
fi
FRAMES=$(sed -n 's/^frames: //p' "$OUT/clip-info.txt")
RATE=$(sed -n 's/^rate: \([0-9.]*\).*/\1/p' "$OUT/clip-info.txt")
[[ "$FRAMES" =~ ^[0-9]+$ ]] && [ "$FRAMES" -gt 0 ] || die "the clip has no frames"
[[ "$RATE" =~ ^[0-9.]+$ ]] || die "the clip has no frame rate"
# The device's Create builds the character's skeleton under the namespace MT1:.
ROOTJOINT=$(sed -n 's/^roots: \([^ ,]*\).*/\1/p' "$OUT/clip-info.txt")
[ -n "$ROOTJOINT" ] || die "the clip has no root joint"
if sed -n 's/^roots: //p' "$OUT/clip-info.txt" | grep -q ','; then
    die "the clip has several roots; the demo records one character"
fi
# Seconds the clip plays, rounded up, plus room for a slow machine.
PLAY_SECONDS=$(awk -v n="$FRAMES" -v r="$RATE" 'BEGIN { s = n / r; print int(s) + (s > int(s)) }')
SAMPLE_WAIT=$((PLAY_SECONDS + 5))
HOST_DEADLINE=$((PLAY_SECONDS + 40))

SERVE_PID=""
HOST_PID=""
FIFO=$OUT/serve.stdin

# Ends a child by its PID: TERM, then KILL if it is still there after 2 s.
end_process() {
    local pid=$1
    [ -n "$pid" ] || return 0
    if kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null
        local i
        for ((i = 0; i < 20; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
    return 0
}

cleanup() {
    end_process "$HOST_PID"
    end_process "$SERVE_PID"
    HOST_PID=""
    SERVE_PID=""
    exec 3>&-
    rm -f "$FIFO"
}
trap cleanup EXIT
trap 'echo "demo: interrupted" >&2; exit 130' INT TERM HUP

# Waits at most SECONDS for COMMAND to succeed, while PID (if given) runs.
# 0 when it succeeded, 1 on time-out, 2 when PID ended first.
wait_for() {
    local seconds=$1 pid=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    while ((SECONDS < deadline)); do
        "$@" && return 0
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
            "$@" && return 0
            return 2
        fi
        sleep 0.05
    done
    "$@"
}

# Waits at most SECONDS for PID to end; 0 when it did.
wait_exit() {
    local seconds=$1 pid=$2
    local deadline=$((SECONDS + seconds))
    while kill -0 "$pid" 2>/dev/null; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
    return 0
}

echo "demo: output folder $OUT"
echo "demo: clip $CLIP ($FRAMES frames at $RATE Hz)"

# The server starts off line so that nothing streams before the take records;
# its standard input stays open through descriptor 3 for the 'online' command.
mkfifo "$FIFO" || die "cannot create $FIFO"
exec 3<>"$FIFO"
# The server stamps timecode at the device's rate, so the take holds labels the
# device's rate has.
TCRATE_ARGS=()
[ -z "${BRELT_KVRNTC_RATE:-}" ] || TCRATE_ARGS=(--timecode-rate "$BRELT_KVRNTC_RATE")
# shellcheck disable=SC2086 # the extra options are words on purpose
LOSS_ARGS=()
[ "$LOSS" -eq 0 ] || LOSS_ARGS=(--drop-every "$LOSS")
"$SERVE" "$CLIP" --port 0 --offline "${TCRATE_ARGS[@]}" "${LOSS_ARGS[@]}" ${KVRN_DEMO_SERVE_ARGS:-} <"$FIFO" >"$OUT/serve.log" 2>"$OUT/serve.err" &
SERVE_PID=$!

listening() { grep -q '^listening on port [0-9]*$' "$OUT/serve.log"; }
if ! wait_for 10 "$SERVE_PID" listening; then
    echo "demo: kvrn-serve did not start listening:" >&2
    cat "$OUT/serve.log" "$OUT/serve.err" >&2
    exit 2
fi
PORT=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$OUT/serve.log" | head -n 1)
echo "demo: kvrn-serve (pid $SERVE_PID) on port $PORT"

TAKE=$OUT/take.bvh
SCENE=$OUT/scene.json
LIVE_REPORT=$OUT/live-report.json
REPORT=$OUT/take-report.json
# The recording waits for the frames the stream delivers: all of them, or with
# --loss all but every N-th.
ARRIVING=$FRAMES
[ "$LOSS" -eq 0 ] || ARRIVING=$((FRAMES - FRAMES / LOSS))
if [ "$LOSS" -eq 0 ]; then
    AFTER="report $REPORT"
else
    AFTER="report $LIVE_REPORT
export-bvh $OUT/live.bvh MT1:$ROOTJOINT
retrieve
wait retrieval $SAMPLE_WAIT
report $REPORT"
fi
"$HOST" --plugin "$PLUGIN" --config-dir "$OUT/config" --log "$OUT/device.log" -c "
set server 127.0.0.1:$PORT
start
wait characters 1 10
create 0
record start
wait samples $ARRIVING $SAMPLE_WAIT
record stop
$AFTER
export-bvh $TAKE MT1:$ROOTJOINT
dump-scene $SCENE
stop
quit" >"$OUT/host.out" 2>"$OUT/host.log" </dev/null &
HOST_PID=$!
echo "demo: kvrn-host (pid $HOST_PID) connecting, device messages in $OUT/device.log"

recording() { grep -q '^num_nodes_recording=' "$OUT/device.log" 2>/dev/null; }
wait_for 20 "$HOST_PID" recording
case $? in
0) ;;
2)
    echo "demo: kvrn-host ended before recording:" >&2
    cat "$OUT/host.log" >&2
    exit 2
    ;;
*)
    echo "demo: kvrn-host did not start recording within 20 s:" >&2
    cat "$OUT/host.log" >&2
    exit 2
    ;;
esac
echo "demo: recording; putting the server on line"
echo online >&3
echo "demo: streaming and recording $ARRIVING frames, about $PLAY_SECONDS s"

# A duration the device prints ("0.0540001s") as a person reads it ("54 ms", "8.3 s").
human_seconds() {
    awk -v t="$1" 'BEGIN {
        v = t + 0
        if (t == "") print "unknown"
        else if (v < 0.00995) printf "%.1f ms\n", v * 1000
        else if (v < 0.9995) printf "%.0f ms\n", v * 1000
        else if (v < 9.95) printf "%.1f s\n", v
        else printf "%.0f s\n", v
    }'
}

# Waits at most SECONDS for the host to end, with a line for each phase its device log shows:
# keying (one dot per keyed frame) and its end, and with --loss the retrieval.
wait_host() {
    local seconds=$1 pid=$2 phase=recording
    local deadline=$((SECONDS + seconds))
    while kill -0 "$pid" 2>/dev/null; do
        ((SECONDS < deadline)) || return 1
        if [ $phase = recording ] && grep -qE '^\.+$' "$OUT/device.log" 2>/dev/null; then
            echo "demo: recording stopped; the device keys the take"
            phase=keying
        fi
        if [ $phase = keying ] && grep -q '^End keying: ' "$OUT/device.log" 2>/dev/null; then
            echo "demo: take keyed in $(human_seconds "$(sed -n 's/^End keying: //p' "$OUT/device.log" | tail -n 1)"); exporting it"
            phase=keyed
        fi
        if [ $phase = keyed ] && grep -q '^retrieve: replaying ' "$OUT/serve.log" 2>/dev/null; then
            echo "demo: retrieving: $(sed -n 's/^retrieve: //p' "$OUT/serve.log" | head -n 1)"
            phase=retrieving
        fi
        if [ $phase = retrieving ] && grep -q '^retrieve: done' "$OUT/serve.log" 2>/dev/null; then
            echo "demo: retrieval done, the take is keyed again"
            phase=retrieved
        fi
        sleep 0.1
    done
    return 0
}

if ! wait_host "$HOST_DEADLINE" "$HOST_PID"; then
    echo "demo: kvrn-host did not finish within $HOST_DEADLINE s" >&2
    cat "$OUT/host.log" >&2
    exit 2
fi
wait "$HOST_PID"
HOST_STATUS=$?
HOST_PID=""
echo quit >&3
if wait_exit 5 "$SERVE_PID"; then
    wait "$SERVE_PID"
    SERVE_PID=""
fi

# ---- summary ----

# A top-level field of a take report (one field a line, as the device writes it).
field() { sed -n "s/^  \"$2\": \(.*\)$/\1/p" "$1" 2>/dev/null | sed 's/,$//; s/^"//; s/"$//' | head -n 1; }
# The missing ids of a report as "10, 20, 30-32, ..." (at most 10 ranges) and their count.
missing_ids() {
    local ranges count
    ranges=$(field "$1" missing | grep -o '\[[-0-9]*,[-0-9]*\]' | tr -d '[]')
    count=$(field "$1" missing_count)
    [ -n "$count" ] || {
        echo "unknown (no report)"
        return
    }
    [ "$count" != 0 ] || {
        echo "none"
        return
    }
    echo "$ranges" | awk -v total="$count" -F, '
        { n++; if (n <= 10) g = g (g == "" ? "" : ", ") ($1 == $2 ? $1 : $1 "-" $2) }
        END { print g (n > 10 ? ", ..." : "") " (" total " frames)" }'
}

# kvrn-serve's own counters: frames played, and those --drop-every left out.
PLAYED=$(sed -n 's/^playback ended after \([0-9]*\) frames.*/\1/p' "$OUT/serve.log" | tail -n 1)
PLAYED=${PLAYED:-0}
LEFT_OUT=$(sed -n 's/^left out \([0-9]*\) of them.*/\1/p' "$OUT/serve.log" | tail -n 1)
LEFT_OUT=${LEFT_OUT:-0}
REPLAYED=$(sed -n 's/^retrieve: done, \([0-9]*\) frames.*/\1/p' "$OUT/serve.log" | tail -n 1)

# The device's reports: the live take, and after a retrieval the take it re-keyed.
FIRST_REPORT=$REPORT
[ "$LOSS" -eq 0 ] || FIRST_REPORT=$LIVE_REPORT
STORED=$(field "$FIRST_REPORT" frames_stored)
LIVE_SUMMARY=$(field "$FIRST_REPORT" summary)
LIVE_MISSING=$(missing_ids "$FIRST_REPORT")
SUMMARY=$(field "$REPORT" summary)
COMPLETE=$(field "$REPORT" complete)
KEYED=$(field "$REPORT" distinct_ids)
FIRST_ID=$(field "$REPORT" first_frame_id)
LAST_ID=$(field "$REPORT" last_frame_id)
FIRST_TC=$(field "$REPORT" first_timecode)
LAST_TC=$(field "$REPORT" last_timecode)
MISSING=$(missing_ids "$REPORT")
# Ids past the take's last frame never reached the device at all.
if [[ "${LAST_ID:-}" =~ ^[0-9]+$ ]] && [ "$LAST_ID" -lt "$FRAMES" ]; then
    MISSING="$MISSING; $((LAST_ID + 1))..$FRAMES after the last frame received"
fi
KEYTIME=$(sed -n 's/^End keying: //p' "$OUT/device.log" | tail -n 1)
# The key values of one of the device's output nodes, in time order.
node_keys() {
    grep -o '"name":"'"$1"'","dataType":"Integer","sources":\[[^]]*\],"destinations":\[[^]]*\],"lastData":\[[^]]*\],"curves":{"value":\[[^]]*\]' \
        "$SCENE" 2>/dev/null | head -n 1 | sed 's/.*"curves":{"value":\[//' | grep -o '"value":[-0-9.e+]*' | cut -d: -f2
}

# The take's timecode, one key per line (hours, minutes, seconds, frames), and
# whether consecutive keys keep to the same label or the next one at the
# device's rate (drop-frame for NTSC_DROP).
TIMECODES=$OUT/timecodes.txt
paste <(node_keys TCHour) <(node_keys TCMinute) <(node_keys TCSecond) <(node_keys TCFrame) >"$TIMECODES"
TCNAME=$(sed -n 's/^Timecode rate set to .*(\(.*\))$/\1/p' "$OUT/host.out" | head -n 1)
case $TCNAME in
FILM_23976* | FILM_24*) TCLABELS=24 ;;
PAL_25*) TCLABELS=25 ;;
FRAMES_5994*) TCLABELS=60 ;;
*) TCLABELS=30 ;;
esac
TCDROP=0
[[ $TCNAME == NTSC_DROP* ]] && TCDROP=2
# The first and last label come from the take report; a drop-frame label is written with ';'.
dropsep() { if [ "$TCDROP" -ne 0 ]; then echo "$1" | sed 's/:\([0-9]*\)$/;\1/'; else echo "$1"; fi; }
TIMECODE=$(awk -v n="$TCLABELS" -v drop="$TCDROP" -v rate="${TCNAME:-unknown rate}" \
    -v rfirst="$(dropsep "$FIRST_TC")" -v rlast="$(dropsep "$LAST_TC")" '
    function label(sep) { return sprintf("%02d:%02d:%02d%s%02d", $1, $2, $3, sep, $4) }
    NF == 4 {
        minutes = $1 * 60 + $2
        count = (minutes * 60 + $3) * n + $4 - drop * (minutes - int(minutes / 10))
        if (NR == 1) first = label(drop ? ";" : ":")
        else if (count != last && count != last + 1 && jumps++ == 0) at = label(drop ? ";" : ":")
        if ($4 >= n) over++
        last = count; final = label(drop ? ";" : ":"); keys++
    }
    END {
        if (keys == 0) { print "no timecode keyed"; exit }
        printf "%s .. %s at %s, %d keys, ", (rfirst != "" ? rfirst : first), (rlast != "" ? rlast : final), rate, keys
        if (over) printf "%d with a frame field of %d or more, ", over, n
        print (jumps ? jumps " jumps (the first to " at ")" : "continuous")
    }' "$TIMECODES")

echo "demo: comparing the take with the clip joint by joint"
"$BVH" diff "$CLIP" "$TAKE" >"$OUT/diff.txt" 2>&1
DIFF_STATUS=$?
MAXERR=$(sed -n 's/^max error: \([^ ]*\).*/\1/p' "$OUT/diff.txt")
# "frame F, joint J", without the fraction of the height that the summary prints itself.
MAXAT=$(sed -n 's/^max error: [^ ]* at \(.*\)/\1/p' "$OUT/diff.txt" | sed 's/ ([^()]* of the height)$//')
HEIGHT=$(sed -n 's/^height: //p' "$OUT/diff.txt")
TAKEFRAMES=$(sed -n 's/^frames: source [0-9]*, candidate \([0-9]*\).*/\1/p' "$OUT/diff.txt")
MATCHED=$(sed -n 's/^joints: \([0-9]*\) matched.*/\1/p' "$OUT/diff.txt")

status=0
problems=()
if [ "$HOST_STATUS" -ne 0 ]; then
    problems+=("kvrn-host reported failures (host.log):")
    while IFS= read -r line; do
        problems+=("  $line")
    done < <(grep '^kvrn-host: ' "$OUT/host.log" | head -n 5)
fi
[ "$DIFF_STATUS" -le 1 ] && [ -n "$MAXERR" ] || {
    problems+=("the take could not be compared: $(head -n 1 "$OUT/diff.txt")")
    status=2
}
if [ "$COMPLETE" != "true" ] || [ "${KEYED:-0}" -ne "$FRAMES" ] || [ "${FIRST_ID:-0}" != 1 ] ||
    [ "${LAST_ID:-0}" != "$FRAMES" ] || [ "${TAKEFRAMES:-0}" -ne "$FRAMES" ]; then
    problems+=("frames are missing")
    [ $status -ne 0 ] || status=1
fi
if [ "$LOSS" -ne 0 ]; then
    # The live take must name exactly the ids the server left out.
    WANT=$(awk -v n="$FRAMES" -v k="$LOSS" 'BEGIN { for (i = k; i <= n; i += k) printf "[%d,%d]", i, i }')
    GOT=$(field "$LIVE_REPORT" missing | tr -d ' ')
    if [ "$GOT" != "[$(echo "$WANT" | sed 's/\]\[/],[/g')]" ]; then
        problems+=("the live take's report does not list exactly the ids kvrn-serve left out")
        [ $status -ne 0 ] || status=1
    fi
fi
FRACTION=""
if [ -n "$MAXERR" ] && [ -n "$HEIGHT" ]; then
    FRACTION=$(awk -v e="$MAXERR" -v h="$HEIGHT" 'BEGIN { printf "%.3g", (h > 0 ? e / h : 0) }')
    if ! awk -v e="$MAXERR" -v h="$HEIGHT" -v t="$TOLERANCE" 'BEGIN { exit !(e <= t * h) }'; then
        problems+=("the largest error is above $TOLERANCE of the skeleton's height")
        [ $status -ne 0 ] || status=1
    fi
fi
if [ "$HOST_STATUS" -ne 0 ] && [ $status -eq 0 ]; then
    status=2
fi

{
    echo "clip:            $CLIP ($FRAMES frames at $RATE Hz)"
    echo "frames streamed: $PLAYED played by kvrn-serve, $LEFT_OUT of them left out of the stream"
    echo "frames received: ${STORED:-?} stored by the device while recording"
    if [ "$LOSS" -ne 0 ]; then
        echo "live take:       ${LIVE_SUMMARY:-no report}"
        echo "live missing:    $LIVE_MISSING"
        echo "retrieval:       ${REPLAYED:-no} frames replayed by kvrn-serve"
    fi
    echo "frames keyed:    ${KEYED:-0}, frame ids ${FIRST_ID:-?}..${LAST_ID:-?}"
    echo "missing ids:     $MISSING"
    echo "timecode:        $TIMECODE"
    echo "report:          ${SUMMARY:-no report}"
    echo "keying time:     $(human_seconds "${KEYTIME:-}")"
    echo "take:            $TAKE (${TAKEFRAMES:-?} frames, ${MATCHED:-?} joints matched)"
    echo "largest error:   ${MAXERR:-?} units at ${MAXAT:-?}, ${FRACTION:-?} of the skeleton's height ${HEIGHT:-?} (limit $TOLERANCE)"
    if [ $status -eq 0 ]; then
        if [ "$LOSS" -ne 0 ]; then
            echo "result:          ok, the retrieval filled every lost frame and the take matches the clip"
        else
            echo "result:          ok, every frame keyed and the take matches the clip"
        fi
    else
        for p in "${problems[@]}"; do
            echo "result:          FAILED, $p"
        done
    fi
    echo "output folder:   $OUT"
} | tee "$OUT/summary.txt"
# ---- --view: the take overlaid on its clip in kvrn-view, until Ctrl-C ----
if [ -n "$VIEW" ]; then
    VIEWER=$BUILD/bin/kvrn-view
    if [ -x "$VIEWER" ] && [ -r "$TAKE" ]; then
        cleanup
        trap - EXIT
        echo "demo: kvrn-view shows the take over the clip (messages in $OUT/view.log); Ctrl-C ends it"
        "$VIEWER" "$CLIP" "$TAKE" --port "${KVRN_VIEW_PORT:-0}" 2>"$OUT/view.log" &
        VIEW_PID=$!
        # A background job does not see Ctrl-C: hand it, and TERM, to the viewer.
        trap 'kill -TERM "$VIEW_PID" 2>/dev/null' INT TERM HUP
        while kill -0 "$VIEW_PID" 2>/dev/null; do
            wait "$VIEW_PID"
        done
    else
        echo "demo: no viewer: $VIEWER or the take is missing" >&2
        [ $status -ne 0 ] || status=2
    fi
fi
exit $status
