# The wave devices, sourced by .ci/wine-scenarios: a WAV file played through wodMessage
# reaches corvex.sys byte for byte (its kernel log holds the bytes played, in hex, after
# each stream's format line), as it reaches the Linux machine's wave output; a recording
# through widMessage comes back byte for byte the same on both (both inputs hear the
# card's tone, which the kernel core makes). Every callback kind the library supports plays once; a play
# paused part way loses nothing, a play reset part way reached the kernel as the start of
# the file and stopped there at the position the reset came at, a loop played its passes
# (and a broken one ended after whole passes), and a recording stopped and started again is
# the start of the one that was not. Rounds of buffers reset part way on both sides (1500
# each), and rounds of 128 one-frame buffers started together and reset while the kernel's
# tick completes them one by one (200 each; 50 on another card), find every buffer back
# when the reset returns and none touched after it; the same rounds on corvex.sys's devices
# themselves (the input stopped first in every other one) find that no request completes
# after the reset's or stop's own completion that should have before it.

# wav_data FILE OUT: the bytes of FILE's data chunk.
wav_data() {
    local file="$1" at=12 id size length
    length="$(stat -c %s "$file")"
    while ((at + 8 <= length)); do
        id="$(dd if="$file" bs=1 skip="$at" count=4 2>/dev/null)"
        size="$(od -An -tu4 -j $((at + 4)) -N4 "$file" | tr -d ' ')"
        if [[ "$id" == data ]]; then
            tail -c +$((at + 9)) "$file" | head -c "$size" >"$2"
            return 0
        fi
        at=$((at + 8 + size + size % 2))
    done
    return 1
}

# same_start WHAT FULL PART: PART (not empty) is the start of FULL.
same_start() {
    local size
    size="$(stat -c %s "$3" 2>/dev/null || echo 0)"
    if ((size > 0)) && cmp -s -n "$size" "$2" "$3"; then
        echo "$1: $size bytes, the start of the $(stat -c %s "$2") of the whole"
    else
        echo "FAILED: $1: $size bytes under Wine, not the start of the $(stat -c %s "$2" 2>/dev/null || echo no) on Linux"
        failed=1
    fi
}

echo "== wave"
wave_started=$SECONDS
wave="$out/wave"
mkdir -p "$wave"
# Music the project renders, not a pattern written for the test: the demo's first seconds
# (44.1 kHz, stereo, 16 bits), and a shorter cut for the other callback kinds.
"$corvex" --state "$state" midi "$root/smf/demo.mid" --seconds 2 -o "$wave/long.wav" >/dev/null 2>&1 &&
    "$corvex" --state "$state" midi "$root/smf/demo.mid" --seconds 0.5 -o "$wave/short.wav" >/dev/null 2>&1 ||
    { echo "FAILED: the Linux build does not render the demo"; failed=1; }
plays=(long:function: short:event: short:window: short:thread: long:thread:pause long:function:reset
    short:function:loop short:event:breakloop)
start_driver
for play in "${plays[@]}"; do
    IFS=: read -r file kind action <<<"$play"
    if run_wine "$host" play "$(winepath -w "$wave/$file.wav" 2>/dev/null </dev/null)" "$kind" $action; then
        tr -d '\r' <"$out/last.txt" | tee "$wave/play-$file-$kind-$action.txt"
    else
        cat "$out/last.txt"
        echo "FAILED: play with a $kind callback under Wine${action:+, $action}"
        failed=1
    fi
done
# Recordings: the tone as `corvex record` makes it by default, and 8-bit stereo.
records=("1 22050 1 16 function" "0.5 11025 2 8 event" "1 22050 1 16 window stop")
for i in "${!records[@]}"; do
    read -r seconds_ rate channels bits kind action <<<"${records[$i]}"
    if run_wine "$host" record "$(winepath -w "$wave/record$i.wine.wav" 2>/dev/null </dev/null)" \
        "$seconds_" "$rate" "$channels" "$bits" "$kind" $action; then
        tr -d '\r' <"$out/last.txt"
    else
        cat "$out/last.txt"
        echo "FAILED: record with a $kind callback under Wine"
        failed=1
    fi
    "$corvex" --state "$state" record "$wave/record$i.linux.wav" --seconds "$seconds_" --rate "$rate" \
        --channels "$channels" --bits "$bits" >/dev/null 2>&1 || { echo "FAILED: record $i on Linux"; failed=1; }
    wav_data "$wave/record$i.linux.wav" "$wave/record$i.linux.raw" || true
    wav_data "$wave/record$i.wine.wav" "$wave/record$i.wine.raw" || true
    what="record $channels channel(s), $bits bits, $rate Hz ($kind callback${action:+, $action})"
    if [[ -n "$action" ]]; then
        same_start "$what" "$wave/record$i.linux.raw" "$wave/record$i.wine.raw"
    else
        same_on_both "$what" "$wave/record$i.linux.raw" "$wave/record$i.wine.raw" || true
    fi
done
# Resets at every point of a stream, many times over: when a reset returns every buffer is
# back, and no request of the kernel completes into one afterwards. $resets_aimed (default
# 200) is the count of rounds reset as a tick completes them.
if run_wine "$host" resets 1500 "${resets_aimed:-200}"; then
    tr -d '\r' <"$out/last.txt"
else
    cat "$out/last.txt"
    echo "FAILED: resets during play and recording under Wine"
    failed=1
fi
stop_driver
cp "$kernel_log" "$wave/wine-kernel.log"

# The log's streams, one file of played bytes each, in the order they began.
awk -v dir="$wave" '/^# wave out /{n++; next} /^wave /{print $2 > (dir "/played" n ".hex")}' "$wave/wine-kernel.log"
for i in "${!plays[@]}"; do
    IFS=: read -r file kind action <<<"${plays[$i]}"
    wav_data "$wave/$file.wav" "$wave/$file.raw" || true
    "$corvex" --state "$state" play "$wave/$file.wav" -o "$wave/$file.linux.wav" >/dev/null 2>&1 ||
        { echo "FAILED: play $file on Linux"; failed=1; }
    wav_data "$wave/$file.linux.wav" "$wave/$file.linux.raw" || true
    xxd -r -p "$wave/played$((i + 1)).hex" "$wave/played$((i + 1)).wine.raw" 2>/dev/null || true
    if ! cmp -s "$wave/$file.raw" "$wave/$file.linux.raw"; then
        echo "FAILED: the Linux machine did not play $file.wav as it is"
        failed=1
    fi
    what="play $file.wav ($kind callback${action:+, $action})"
    if [[ "$action" == loop || "$action" == breakloop ]]; then
        # The loop's bytes pass after pass, then the buffer after it: three passes, or as
        # many as played until the break (at least two, far fewer than the thousand asked).
        read -r loop_bytes passes rest < <(sed -nE 's/.*a loop of ([0-9]+) bytes for ([0-9]+) passes.*, ([0-9]+) bytes after it.*/\1 \2 \3/p' \
            "$wave/play-$file-$kind-$action.txt") || true
        played_bytes="$(stat -c %s "$wave/played$((i + 1)).wine.raw" 2>/dev/null || echo 0)"
        if [[ "$action" == breakloop && -n "$loop_bytes" ]] && ((loop_bytes > 0)); then
            passes=$(((played_bytes - rest) / loop_bytes))
            ((passes >= 2 && passes < 1000)) || passes=0
        fi
        rm -f "$wave/$action.expected.raw"
        head -c "${loop_bytes:-0}" "$wave/$file.raw" >"$wave/$action.loop.raw"
        for ((pass = 0; pass < ${passes:-0}; pass++)); do cat "$wave/$action.loop.raw" >>"$wave/$action.expected.raw"; done
        # (tail ends on the broken pipe once head has its bytes)
        { tail -c +$((${loop_bytes:-0} + 1)) "$wave/$file.raw" | head -c "${rest:-0}" >>"$wave/$action.expected.raw"; } || true
        same_on_both "$what: ${passes:-no} passes of the loop, then the rest (< expected, > Wine)" \
            "$wave/$action.expected.raw" "$wave/played$((i + 1)).wine.raw" || true
    elif [[ "$action" == reset ]]; then
        same_start "$what" "$wave/$file.linux.raw" "$wave/played$((i + 1)).wine.raw"
        # The kernel played up to where the reset reached it: from the position read just
        # before the reset to the bytes of the time until it returned more; then it was at 0.
        read -r at window after < <(sed -nE 's/.*reset at position ([0-9]+), window ([0-9]+), position ([0-9]+) after it.*/\1 \2 \3/p' \
            "$wave/play-$file-$kind-$action.txt") || true
        played_bytes="$(stat -c %s "$wave/played$((i + 1)).wine.raw" 2>/dev/null || echo 0)"
        if [[ -n "$at" ]] && ((at > 0 && played_bytes >= at && played_bytes <= at + window && after == 0)); then
            echo "$what: the kernel played $played_bytes bytes, the position was $at just before the reset (at most $window more can have moved) and 0 after it"
        else
            echo "FAILED: $what: the kernel played $played_bytes bytes, the reset came at position ${at:-unknown} (at most ${window:-?} more) and left it at ${after:-unknown}"
            failed=1
        fi
    else
        same_on_both "$what" "$wave/$file.linux.raw" "$wave/played$((i + 1)).wine.raw" || true
    fi
done
echo "wave: $((SECONDS - wave_started)) s"
