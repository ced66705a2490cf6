# The mixer's state that the library's configuration saved on the Linux machine ("Mixer
# Settings" of the card key), copied into Wine's registry, where nothing configured the card:
# the kernel driver sets the shared volumes (the synth's among them) from it when it starts,
# so both builds must start from the same one. Sourced by .ci/wine-scenarios once the Linux
# machine is installed; mixer.sh calls it again for its own copy of the machine.
card_key='HKLM\System\CurrentControlSet\Services\corvex\Parameters\Device0'

# copy_mixer_settings LINUX-STATE-FOLDER
copy_mixer_settings() {
    local settings
    settings="$(awk '/^"Mixer Settings"=hex:/ {taking = 1} taking {print; if ($0 !~ /\\$/) exit}' \
        "$1/registry.reg" | sed -e 's/^"Mixer Settings"=hex://' | tr -d ' ,\\\n')"
    if [[ -n "$settings" ]]; then
        run_wine reg add "$card_key" /v "Mixer Settings" /t REG_BINARY /d "$settings" /f
    else
        run_wine reg delete "$card_key" /v "Mixer Settings" /f || true
    fi
}
copy_mixer_settings "$state"
