# The scenarios again on other cards, sourced by .ci/wine-scenarios after those of the typical
# card: the card decides on both kernels which devices there are and how they answer. Each
# card is the typical one with a few keys changed, in a copy of the Linux machine and in
# Wine's card key, and its outputs go to $out/cards/NAME:
# - adlib: no extended mode, so the library takes the AdLib-compatible engine: the devices
#   and the FM writes of the demo and of the fetched files;
# - corvex1: the first model, whose mixer has no tone or 3D stage: the mixer, as mixer.sh
#   compares it;
# - absent: no FM part, no CD input and no wave input: the devices, and the mixer with the
#   CD's lines disconnected;
# - pitch: an output with pitch and playback rate, an input tone of 1000 Hz: the devices and
#   the wave bytes, as wave.sh compares them.
echo "== other cards"
cards_started=$SECONDS
typical_out="$out"
typical_state="$state"

# on_card NAME LINE...: the scenarios that follow run on the typical card with LINEs set.
on_card() {
    local name="$1"
    shift
    echo "== card $name: $*"
    out="$typical_out/cards/$name"
    state="$out/linux-machine"
    rm -rf "$out"
    mkdir -p "$out"
    cp -r "$typical_state" "$state"
    card_set "$state/card.txt" "$@"
    card_to_wine "$state/card.txt"
}

on_card adlib "fm.extended = no"
start_driver
compare_devices
stop_driver
compare_music

on_card corvex1 "chip.model = Corvex"
source "$root/.ci/wine-scenarios.d/mixer.sh"

on_card absent "fm.present = no" "aux.cd = no" "wave.in = no"
start_driver
compare_devices
stop_driver
source "$root/.ci/wine-scenarios.d/mixer.sh"

on_card pitch "wave.pitch = yes" "wave.rate = yes" "wave.tone = 1000"
start_driver
compare_devices
stop_driver
# The order of completions is the kernel's own, whatever the card: fewer rounds aim at it.
resets_aimed=50
source "$root/.ci/wine-scenarios.d/wave.sh"
unset resets_aimed

# The typical card again for what follows.
out="$typical_out"
state="$typical_state"
run_wine reg delete 'HKLM\Software\Corvex' /f || true
echo "other cards: $((SECONDS - cards_started)) s"
