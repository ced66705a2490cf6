# Sourced by .ci/wine-scenarios, last: Wine's own multimedia system drives CORVEX32.DLL.
#
# First the MIDI and auxiliary control paths through corvexhost (modMessage and auxMessage
# called directly, win32/host/midi_checks.h). Then the prefix lets Wine's winmm load the DLL
# as its driver: the unnamed value of Drivers32 names it, and Wine's own audio drivers are
# turned off (HKCU\Software\Wine\Drivers "Audio" empty), so that winmm's driver manager opens
# the default driver through Drivers32 and finds its five device entry points. Wine's wave
# and mixer APIs go through Wine's audio layer, not through a driver: only MIDI output and
# the auxiliary devices reach the DLL this way. corvexmm (win32/winmm/), a program written
# against winmm's documented API only, then lists the devices, runs the same control paths
# through midiOut* and aux*, and plays the demo and a file of openttd-openmsx with
# midiOutShortMsg, midiOutLongMsg and the stream API, on the device and on the MIDI mapper;
# the FM writes corvex.sys logs must be those of the Linux build for the same messages.
echo "== winmm: Wine's own multimedia system drives the driver"
winmm_started=$SECONDS
winmm="$out/winmm"
mkdir -p "$winmm"
mm="$windows/win32/corvexmm.exe"

# winmm_checks NAME PROGRAM ARGUMENTS...: runs the checks on a fresh kernel log; their lines
# in $winmm/NAME.txt, the log cut at their marks in $winmm/NAME.marks ("NAME-OF-THE-STEP:
# W writes in B batches, K keys on at its end", one line a mark).
winmm_checks() {
    local name="$1"
    shift
    start_driver
    run_wine "$@" || true
    tr -d '\r' <"$out/last.txt" >"$winmm/$name.txt"
    stop_driver
    cp "$kernel_log" "$winmm/$name.kernel.log"
    grep -E '^(ok|FAILED|seen) ' "$winmm/$name.txt" | sed "s/^/$name: /"
    if grep -q '^FAILED ' "$winmm/$name.txt" || ! grep -q '^# 0 checks failed$' "$winmm/$name.txt"; then
        echo "FAILED: $name: the checks did not all pass"
        failed=1
    fi
    awk -f "$root/.ci/wine-scenarios.d/kernel-marks.awk" "$winmm/$name.kernel.log" >"$winmm/$name.cuts"
    sed -n 's/^# mark \([0-9]*\) \(.*\)$/\1 \2/p' "$winmm/$name.txt" | while read -r number step; do
        read -r _ writes batches keys < <(awk -v n="$number" '$1 == n' "$winmm/$name.cuts") || true
        echo "$step: ${writes:-no} writes in ${batches:-no} batches, ${keys:-no} keys on at its end"
    done >"$winmm/$name.marks"
    winmm_expect "$name"
}

# The figures of one step of $winmm/NAME.marks: "WRITES BATCHES KEYS".
winmm_step() { sed -n "s/^$2: \([a-z0-9]*\) writes in \([a-z0-9]*\) batches, \([a-z0-9]*\) keys on at its end$/\1 \2 \3/p" "$winmm/$1.marks"; }

# What the kernel driver received, step by step, against what the driver's messages promise.
winmm_expect() {
    local name="$1" w b k w2 b2 k2
    read -r w b k < <(winmm_step "$name" "full status") || true
    read -r w2 b2 k2 < <(winmm_step "$name" "running status") || true
    if [[ "${w:-0}" -gt 0 && "$w" == "$w2" && "$b" == "$b2" && "$k" == 0 && "$k2" == 0 ]]; then
        echo "$name: running status: $w2 writes in $b2 batches, as with the status each time"
    else
        echo "FAILED: $name: running status gave ${w2:-no} writes in ${b2:-no} batches, the status each time ${w:-no} in ${b:-no}"
        failed=1
    fi
    read -r w b k < <(winmm_step "$name" "notes sounding") || true
    read -r w2 b2 k2 < <(winmm_step "$name" "reset") || true
    if [[ "${k:-0}" == 6 && "${w2:-0}" -gt 0 && "$k2" == 0 ]]; then
        echo "$name: reset with 6 notes sounding: $w2 writes, no key left on"
    else
        echo "FAILED: $name: reset with ${k:-no} notes sounding: ${w2:-no} writes, ${k2:-no} keys left on"
        failed=1
    fi
    read -r w b k < <(winmm_step "$name" "one thread after the other") || true
    read -r w2 b2 k2 < <(winmm_step "$name" "two threads at once") || true
    if [[ "${w:-0}" -gt 0 && "$w" == "$w2" && "$b" == "$b2" && "$k" == 0 && "$k2" == 0 ]]; then
        echo "$name: two threads at once: $w2 writes in $b2 batches, as from one thread after the other"
    else
        echo "FAILED: $name: two threads at once gave ${w2:-no} writes in ${b2:-no} batches, one after the other ${w:-no} in ${b:-no}"
        failed=1
    fi
    # The volumes as the kernel driver got them: left (the low word) first, for the synth
    # (4000C000, C0004000, 0000FFFF) and both auxiliary inputs (2000E000, E0002000).
    local seen mark expected="49152 16384,16384 49152,65535 0,57344 8192,8192 57344,57344 8192,8192 57344"
    mark="$(sed -n 's/^# mark \([0-9]*\) volumes$/\1/p' "$winmm/$name.txt")"
    mark=$((4096 + ${mark:-0}))
    # (Every value set has left and right apart; what the checks put back has them alike.)
    seen="$(sed -n "/^# mixer control [0-9]* = $mark $mark\$/,\$p" "$winmm/$name.kernel.log" |
        sed -n 's/^# mixer control [0-9]* = \([0-9]*\) \([0-9]*\)$/\1 \2/p' | awk '$1 != $2' | paste -sd, -)"
    if [[ "$seen" == "$expected" ]]; then
        echo "$name: volumes reached the kernel with left and right in their places"
    else
        echo "FAILED: $name: volumes at the kernel: $seen (expected $expected)"
        failed=1
    fi
    # The synth device's one-writer rule cannot be held under Wine (README, "Wine"): the
    # kernel driver learns nothing of the access a handle asked for, and a create it refuses
    # still gives the caller a handle, so a second client's open succeeds here where NT and
    # the Linux build refuse it with MMSYSERR_ALLOCATED (4).
    if grep -qx 'seen second open: answered 0' "$winmm/$name.txt"; then
        echo "$name: a second MIDI client is let in (Wine gives the kernel driver no access to check)"
    elif grep -qx 'seen second open: answered 4' "$winmm/$name.txt"; then
        echo "FAILED: $name: Wine now refuses a second MIDI client as NT does: drop the exception here and in the README"
        failed=1
    else
        echo "FAILED: $name: the second open: $(grep '^seen second open' "$winmm/$name.txt")"
        failed=1
    fi
}

# The shared volumes as the Linux machine saved them, which the MIDI section started from
# (the flows made the service's key afresh): the FM levels depend on the synth volume.
copy_mixer_settings "$state"
winmm_checks corvexhost "$host" midi-checks

echo "== winmm: the prefix lets Wine's winmm load CORVEX32.DLL"
run_wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\Drivers32' /ve /d CORVEX32.DLL /f ||
    { cat "$out/last.txt"; echo "FAILED: Drivers32 cannot be set"; failed=1; }
run_wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d '' /f ||
    { cat "$out/last.txt"; echo "FAILED: Wine's audio drivers cannot be turned off"; failed=1; }

start_driver
run_wine "$mm" devices || true
tr -d '\r' <"$out/last.txt" >"$winmm/devices.txt"
stop_driver
cat "$winmm/devices.txt"
# The devices as corvexhost listed them from the same registry (the same order).
grep -E '^(MIDI output|auxiliary) ' "$out/wine-devices.lines" >"$winmm/devices.corvexhost" || true
grep -E '^(MIDI output|auxiliary) ' "$winmm/devices.txt" >"$winmm/devices.winmm" || true
same_on_both "winmm devices (< corvexhost, > winmm)" "$winmm/devices.corvexhost" "$winmm/devices.winmm" || true

winmm_checks winmm "$mm" checks
# The same lines and the same writes step by step as through corvexhost.
same_on_both "winmm checks (< corvexhost, > winmm)" "$winmm/corvexhost.txt" "$winmm/winmm.txt" || true
same_on_both "winmm checks' kernel writes (< corvexhost, > winmm)" "$winmm/corvexhost.marks" "$winmm/winmm.marks" || true

# The MIDI mapper with every callback kind.
start_driver
run_wine "$mm" mapper-callbacks || true
tr -d '\r' <"$out/last.txt" | tee "$winmm/mapper-callbacks.txt"
stop_driver
if [[ "$(grep -c '^ok mapper callback' "$winmm/mapper-callbacks.txt" || true)" != 5 ]]; then
    echo "FAILED: winmm: the MIDI mapper's callbacks"
    failed=1
fi

# winmm_play NAME FILE SECONDS WAY DEVICE: the file through winmm; its FM writes against the
# Linux build's of the MIDI section ($out/NAME.linux.regs, the same cut).
winmm_play() {
    local name="$1" midi="$2" cut="$3" way="$4" device="$5"
    start_driver
    if run_wine "$mm" midi "$(winepath -w "$midi" 2>/dev/null </dev/null)" "$speed" "$cut" "$way" "$device"; then
        tr -d '\r' <"$out/last.txt"
    else
        cat "$out/last.txt"
        echo "FAILED: winmm $name ($way, device $device) does not play"
        failed=1
    fi
    stop_driver
    cp "$kernel_log" "$winmm/$name.$way.$device.kernel.log"
    registers "$winmm/$name.$way.$device.kernel.log" >"$winmm/$name.$way.$device.regs"
    if ! [[ -s "$out/$name.linux.regs" ]]; then  # the MIDI section made it, when it ran
        local linux_cut=()
        if [[ "$cut" != 0 ]]; then linux_cut=(--seconds "$cut"); fi
        "$corvex" --state "$state" midi "$midi" "${linux_cut[@]}" -o "$winmm/$name.wav" --fm-log "$winmm/$name.linux-fm.log" \
            >/dev/null 2>&1 || { echo "FAILED: $name does not render on Linux"; failed=1; }
        registers "$winmm/$name.linux-fm.log" >"$out/$name.linux.regs"
    fi
    if [[ "$way" != stream ]]; then
        same_on_both "winmm $name ($way, device $device): the register writes and their batches" \
            "$out/$name.linux.regs" "$winmm/$name.$way.$device.regs" \
            "$(grep -vc '^#' "$out/$name.linux.regs" || true) writes in $(grep -c '^#' "$out/$name.linux.regs" || true) batches" || true
        return
    fi
    # A stream that stops sends the driver resets (MODM_RESET: all notes off, the engine
    # reset), once on the device and many times through the mapper, before the close: what
    # still sounds ends there instead of with the close's key-offs. Everything before the
    # Linux build's last batch (the close's) is compared; after it, no key may stay on.
    local body
    body="$(awk '/^# write/ {start = NR} END {print start - 1}' "$out/$name.linux.regs")"
    head -n "$body" "$out/$name.linux.regs" >"$winmm/$name.linux.body"
    head -n "$body" "$winmm/$name.$way.$device.regs" >"$winmm/$name.$way.$device.body"
    same_on_both "winmm $name ($way, device $device): the register writes and their batches up to the close" \
        "$winmm/$name.linux.body" "$winmm/$name.$way.$device.body" \
        "$(grep -vc '^#' "$winmm/$name.linux.body" || true) writes in $(grep -c '^#' "$winmm/$name.linux.body" || true) batches" || true
    local keys resets
    keys="$(awk '{print} END {print "# mixer control 0 = 5095 5095"}' "$winmm/$name.$way.$device.kernel.log" |
        sed '1i # mixer control 0 = 4097 4097' | awk -f "$root/.ci/wine-scenarios.d/kernel-marks.awk" | awk '$1 == 1 {print $4}')"
    resets="$(tail -n +$((body + 1)) "$winmm/$name.$way.$device.regs" | grep -c '^# write' || true)"
    if [[ "$keys" == 0 ]]; then
        echo "winmm $name ($way, device $device): then $resets batches as the stream stopped, no key left on"
    else
        echo "FAILED: winmm $name ($way, device $device): ${keys:-unknown} keys left on after the stream stopped"
        failed=1
    fi
}
openttd_file="$music/chuggachugga.mid"
for way in short long stream; do
    for device in 0 mapper; do
        # Wine's MIDI mapper hands no long message on to this driver (README, "Wine"):
        # every one is answered MIDIERR_UNPREPARED and comes back done, unplayed.
        [[ "$way/$device" == long/mapper ]] && continue
        winmm_play demo "$root/smf/demo.mid" 0 "$way" "$device"
        if [[ -e "$openttd_file" ]]; then
            winmm_play chuggachugga "$openttd_file" "${CORVEX_WINE_MIDI_SECONDS:-20}" "$way" "$device"
        fi
    done
done
# The mapper's long messages, as Wine hands them on today; a Wine that plays them fails
# here, so that they are compared as the others are.
start_driver
run_wine "$mm" midi "$(winepath -w "$root/smf/demo.mid" 2>/dev/null </dev/null)" "$speed" 2 long mapper || true
tr -d '\r' <"$out/last.txt" | tee "$winmm/demo.long.mapper.txt"
stop_driver
read -r events unprepared < <(sed -nE 's/^# played ([0-9]+) events, .* ([0-9]+) answered MIDIERR_UNPREPARED and given back$/\1 \2/p' \
    "$winmm/demo.long.mapper.txt") || true
if [[ -n "$events" ]] && ((events > 0 && events == unprepared)); then
    echo "winmm demo (long, device mapper): Wine's MIDI mapper answered all $events long messages MIDIERR_UNPREPARED and gave them back unplayed, as known"
else
    echo "FAILED: winmm demo (long, device mapper): the MIDI mapper's long messages are no longer all refused (${unprepared:-?} of ${events:-?}): compare their FM writes as the others'"
    failed=1
fi
echo "winmm: $((SECONDS - winmm_started)) s"
