#!/usr/bin/env bash
# The render benchmark's comparison in instructions, which repeat exactly on a loaded
# machine: each file runs bench_render_bench once under callgrind, and the inclusive
# instruction counts of its Measure* functions give millions of instructions per second
# of audio and the same ratios as the CPU-time table.
#
#   bench/render_bench_callgrind.sh [-j JOBS] [--seconds S] [FILE.mid ...]
#
# Without files: the demo and the openttd-openmsx files (fetched by the benchmark).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH="$ROOT/build/default/bench/bench_render_bench"
jobs=4
seconds=()
files=()
while (($#)); do
    case "$1" in
    -j) jobs="$2"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    --seconds) seconds=(--seconds "$2"); shift 2 ;;
    -*) sed -n '7p' "$0" >&2; exit 2 ;;
    *) files+=("$1"); shift ;;
    esac
done
[[ -x "$BENCH" ]] || { echo "build the default preset first: $BENCH is missing" >&2; exit 1; }
if ((${#files[@]} == 0)); then
    "$BENCH" --seconds 0.01 "$ROOT/smf/demo.mid" >/dev/null  # fetches openttd-openmsx when needed
    files=("$ROOT/smf/demo.mid")
    music="$ROOT/build/default/openttd-openmsx/usr/share/games/openttd/baseset/openmsx"
    for f in "$music"/*.mid; do [[ -e "$f" ]] && files+=("$f"); done
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

run_one() {
    local file="$1" name
    name="$(basename "$file" .mid)"
    valgrind --tool=callgrind --callgrind-out-file="$work/$name.cg" "$BENCH" "${seconds[@]}" "$file" \
        >"$work/$name.txt" 2>"$work/$name.err" || { echo "$name: failed" >&2; return 0; }
}
for file in "${files[@]}"; do
    while (($(jobs -r | wc -l) >= jobs)); do wait -n; done
    run_one "$file" &
done
wait

printf '%-26s %8s %8s %13s %13s %13s %13s %13s %13s %11s %11s %13s\n' "Minstr per second of audio" \
    "audio s" "adplug s" corvex-nuked corvex-dosbox adplug-nuked adplug-dosbox bare-nuked bare-dosbox \
    nuked/bare dosbox/bare dosbox/adplug
for file in "${files[@]}"; do
    name="$(basename "$file" .mid)"
    [[ -s "$work/$name.cg" ]] || continue
    read -r audio adplug < <(awk -v n="$name" '$1 == n { print $2, $3 }' "$work/$name.txt")
    callgrind_annotate --inclusive=yes --threshold=100 "$work/$name.cg" 2>/dev/null |
        awk -v name="$name" -v audio="$audio" -v adplug="$adplug" '
        /Measure(CorvexNuked|CorvexDosbox|AdplugNuked|AdplugDosbox|BareNuked|BareDosbox)\(/ {
            n = $1; gsub(",", "", n)
            match($0, /Measure[A-Za-z]+\(/); f = substr($0, RSTART + 7, RLENGTH - 8)
            if (!(f in ir)) ir[f] = n
        }
        END {
            # AdPlug plays to its song end, without the tail of corvex: per its own audio.
            split("CorvexNuked CorvexDosbox AdplugNuked AdplugDosbox BareNuked BareDosbox", order, " ")
            printf "%-26s %8.1f %8.1f", name, audio, adplug
            for (i = 1; i <= 6; ++i) printf " %13.1f", ir[order[i]] / (order[i] ~ /Adplug/ ? adplug : audio) / 1e6
            corvexDosbox = ir["CorvexDosbox"] / audio
            printf " %10.1f%% %10.1f%% %12.2fx\n", 100 * ir["BareNuked"] / ir["CorvexNuked"],
                100 * ir["BareDosbox"] / ir["CorvexDosbox"], ir["AdplugNuked"] / adplug / corvexDosbox
        }'
done
