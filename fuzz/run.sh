#!/usr/bin/env bash
# Runs the fuzz targets of the fuzz preset, two at a time, and prints per target the inputs
# run, the inputs per second and the coverage reached. A crash or a failed property fails
# the run, with the target's log and the input (in hexadecimal and base64) printed; the
# input is also kept as fuzz-findings/<target>-crash-*.
#
#   fuzz/run.sh --ci [TARGET...]          the inputs fuzz/runs.txt gives each target, from
#                                         the seed 1 and the tree's corpus: the same
#                                         exploration on any machine, however fast
#   fuzz/run.sh [SECONDS] [TARGET...]     a search of SECONDS each (default 60), from a seed
#                                         libFuzzer chooses (FUZZ_SEED sets one)
#   fuzz/run.sh --grow SECONDS [TARGET...]  that search, then its inputs merged (-merge=1)
#                                         into fuzz/corpus/<target>, and the executions
#                                         added to fuzz/executions.txt
#
# Seeds: fuzz/corpus/<target>, and smf/demo.mid for the MIDI file targets. The timed search
# adds a few openttd-openmsx MIDI files when apt-get download can fetch them; the CI run
# takes only what is in the tree, so that what it explores does not hang on the network.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
MODE=time
case "${1:-}" in
--ci) MODE=ci; shift ;;
--grow) MODE=grow; shift ;;
esac
SECONDS_EACH=60
if [[ "$MODE" != ci && "${1:-}" =~ ^[0-9]+$ ]]; then
    SECONDS_EACH="$1"
    shift
fi
BIN="$ROOT/build/fuzz/fuzz"
ALL_TARGETS=($(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' fuzz/runs.txt | awk '{print $1}'))
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=("${ALL_TARGETS[@]}")
WORK="$(mktemp -d /tmp/corvex-fuzz.XXXXXX)"
FINDINGS="$ROOT/fuzz-findings"
mkdir -p "$FINDINGS"

# The inputs CI runs of a target, from fuzz/runs.txt.
ci_runs() { awk -v t="$1" '$1 == t {print $2}' "$ROOT/fuzz/runs.txt"; }

for target in "${TARGETS[@]}"; do
    [[ -x "$BIN/fuzz_$target" ]] || { echo "no fuzz target $target (build the fuzz preset)"; exit 2; }
    [[ "$MODE" != ci || -n "$(ci_runs "$target")" ]] || { echo "fuzz/runs.txt gives $target no inputs"; exit 2; }
done

# The real inputs beside the seeds in the tree; songs from outside for the timed search.
mkdir -p "$WORK/extra/midifile"
cp smf/demo.mid "$WORK/extra/midifile/"
if [[ "$MODE" == time ]]; then
    if (cd "$WORK" && apt-get download openttd-openmsx >/dev/null 2>&1); then
        dpkg-deb -x "$WORK"/openttd-openmsx_*.deb "$WORK/openmsx"
        for song in tttheme2 ultimate_run coconut_run2; do
            find "$WORK/openmsx" -name "$song.mid" -exec cp {} "$WORK/extra/midifile/" \;
        done
    else
        echo "openttd-openmsx not fetched: the MIDI file target starts from the tree's seeds"
    fi
fi

run_target() {
    local target="$1" corpus="$WORK/corpus-$1" log="$WORK/$1.log"
    mkdir -p "$corpus"
    local seeds=("$ROOT/fuzz/corpus/$target")
    [[ -d "$WORK/extra/$target" ]] && seeds+=("$WORK/extra/$target")
    local bound
    if [[ "$MODE" == ci ]]; then
        # A number of inputs, not a time: -timeout only catches a hang, at a size no
        # machine's slowness reaches.
        bound=(-seed=1 -runs="$(ci_runs "$target")" -timeout=120)
    else
        bound=(-seed="$FUZZ_SEED" -max_total_time="$SECONDS_EACH" -timeout=10)
    fi
    if (cd "$WORK" && "$BIN/fuzz_$target" "$corpus" "${seeds[@]}" "${bound[@]}" \
            -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
            -artifact_prefix="$WORK/$target-" >"$log" 2>&1); then
        echo 0 >"$WORK/$target.rc"
    else
        echo 1 >"$WORK/$target.rc"
    fi
}

export -f run_target ci_runs
FUZZ_SEED="${FUZZ_SEED:-0}"
export WORK ROOT BIN SECONDS_EACH FUZZ_SEED MODE
printf '%s\n' "${TARGETS[@]}" | xargs -P 2 -I{} bash -c 'run_target {}'

failed=0
printf '%-12s %12s %10s %8s %8s %8s %s\n' target inputs inputs/s cov ft corpus result
for target in "${TARGETS[@]}"; do
    log="$WORK/$target.log"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
    corpus=$(grep -oE 'corp: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
    result=ok
    if [[ "$(cat "$WORK/$target.rc")" != 0 ]]; then result=FAILED; failed=1; fi
    printf '%-12s %12s %10s %8s %8s %8s %s\n' "$target" "${runs:--}" "${speed:--}" "${cov:--}" "${ft:--}" \
        "${corpus:--}" "$result"
    echo "${runs:-0}" >"$WORK/$target.runs"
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

# Growing the tree's corpus: what the search found merged into it, smallest first, and the
# executions counted (a finding is added to the corpus by hand, with a name that says what
# it is, once its fault is mended).
if [[ "$MODE" == grow ]]; then
    for target in "${TARGETS[@]}"; do
        corpus="$ROOT/fuzz/corpus/$target"
        merged="$WORK/merged-$target"
        mkdir -p "$merged"
        (cd "$WORK" && "$BIN/fuzz_$target" -merge=1 -max_len=4096 -rss_limit_mb=2048 "$merged" "$corpus" \
            "$WORK/corpus-$target" >"$WORK/$target.merge.log" 2>&1) || { echo "merge of $target failed"; tail -20 "$WORK/$target.merge.log"; continue; }
        # The seeds with names (written by hand, or findings) stay; those the merges chose
        # are named by their SHA-1 and are replaced by this merge's choice.
        named=$(for seed in "$corpus"/*; do
            [[ "$(basename "$seed")" =~ ^[0-9a-f]{40}$ ]] || sha1sum "$seed" | cut -d' ' -f1
        done)
        find "$corpus" -maxdepth 1 -type f -regextype egrep -regex '.*/[0-9a-f]{40}' -delete
        for input in "$merged"/*; do
            [[ -f "$input" ]] || continue
            grep -qx "$(basename "$input")" <<<"$named" || cp "$input" "$corpus/"
        done
        runs=$(cat "$WORK/$target.runs")
        awk -v t="$target" -v n="$runs" 'BEGIN{done=0} $1 == t {$2 += n; done=1} {print} END{if (!done) print t, n}' \
            "$ROOT/fuzz/executions.txt" >"$WORK/executions" && cp "$WORK/executions" "$ROOT/fuzz/executions.txt"
        echo "$target: corpus $(ls "$corpus" | wc -l) inputs, $(awk -v t="$target" '$1 == t {print $2}' \
            "$ROOT/fuzz/executions.txt") executions in all"
    done
fi
rm -rf "$WORK"
exit "$failed"
