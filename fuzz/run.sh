#!/usr/bin/env bash
# Runs every fuzz target of the fuzz preset for a bounded time, two at a time, and prints
# per target the inputs run, the inputs per second and the coverage reached. A crash or a
# failed property fails the run, with the target's log and the input (in hexadecimal and
# base64) printed; the input is also kept as fuzz-findings/<target>-crash-*.
#
#   fuzz/run.sh [SECONDS] [TARGET...]     (default 60 seconds, every target)
#
# The runs start from a fixed seed (FUZZ_SEED, default 1), so that CI explores the same way
# every time and a finding comes back on the next run; FUZZ_SEED=0 lets libFuzzer choose.
#
# Seeds: fuzz/corpus/<target>, plus the project's own inputs (smf/demo.mid, a few
# openttd-openmsx MIDI files when apt-get download can fetch them).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
SECONDS_EACH="${1:-60}"
shift || true
BIN="$ROOT/build/fuzz/fuzz"
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=(modmessage midifile mixer wave registry card res)
WORK="$(mktemp -d /tmp/corvex-fuzz.XXXXXX)"
FINDINGS="$ROOT/fuzz-findings"
mkdir -p "$FINDINGS"

# The real inputs beside the seeds in the tree.
mkdir -p "$WORK/extra/midifile"
cp smf/demo.mid "$WORK/extra/midifile/"
if (cd "$WORK" && apt-get download openttd-openmsx >/dev/null 2>&1); then
    dpkg-deb -x "$WORK"/openttd-openmsx_*.deb "$WORK/openmsx"
    for song in tttheme2 ultimate_run coconut_run2; do
        find "$WORK/openmsx" -name "$song.mid" -exec cp {} "$WORK/extra/midifile/" \;
    done
else
    echo "openttd-openmsx not fetched: the MIDI file target starts from the tree's seeds"
fi

run_target() {
    local target="$1" corpus="$WORK/corpus-$1" log="$WORK/$1.log"
    mkdir -p "$corpus"
    local seeds=("$ROOT/fuzz/corpus/$target")
    [[ -d "$WORK/extra/$target" ]] && seeds+=("$WORK/extra/$target")
    # One run of `SECONDS_EACH` seconds; -timeout makes a hang a finding too.
    if (cd "$WORK" && "$BIN/fuzz_$target" "$corpus" "${seeds[@]}" \
            -seed="$FUZZ_SEED" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
            -print_final_stats=1 -artifact_prefix="$WORK/$target-" >"$log" 2>&1); then
        echo 0 >"$WORK/$target.rc"
    else
        echo 1 >"$WORK/$target.rc"
    fi
}

export -f run_target
FUZZ_SEED="${FUZZ_SEED:-1}"
export WORK ROOT BIN SECONDS_EACH FUZZ_SEED
printf '%s\n' "${TARGETS[@]}" | xargs -P 2 -I{} bash -c 'run_target {}'

failed=0
printf '%-12s %12s %10s %8s %8s %s\n' target inputs inputs/s cov ft result
for target in "${TARGETS[@]}"; do
    log="$WORK/$target.log"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
    result=ok
    if [[ "$(cat "$WORK/$target.rc")" != 0 ]]; then result=FAILED; failed=1; fi
    printf '%-12s %12s %10s %8s %8s %s\n' "$target" "${runs:--}" "${speed:--}" "${cov:--}" "${ft:--}" "$result"
done

for target in "${TARGETS[@]}"; do
    [[ "$(cat "$WORK/$target.rc")" == 0 ]] && continue
    echo "==== fuzz_$target failed; its log:"
    grep -vE '^#[0-9]+.*(NEW|REDUCE|pulse)' "$WORK/$target.log" | tail -80
    for input in "$WORK/$target"-*; do
        [[ -f "$input" ]] || continue
        echo "==== input $(basename "$input") ($(stat -c %s "$input") bytes):"
        xxd "$input" | head -64
        echo "base64: $(base64 -w0 "$input")"
        cp "$input" "$FINDINGS/"
        echo "reproduce: build/fuzz/fuzz/fuzz_$target fuzz-findings/$(basename "$input")"
    done
done
rm -rf "$WORK"
exit "$failed"
