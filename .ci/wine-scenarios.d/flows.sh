# Sourced by .ci/wine-scenarios: the configuration flows on the real platform's registry,
# service manager and windows. corvexhost sends DRV_INSTALL, DRV_QUERYCONFIGURE and
# DRV_CONFIGURE, and DRV_REMOVE as the control panel does, an agent thread in it answering the
# dialogs and message boxes (on an X display of Xvfb's); the Linux build's `corvex` runs the same flows on a machine of its
# own with the same card. For each step the two must print the same message boxes and results,
# exit alike, and leave the same values in the keys the driver writes.

echo "== install, configure and remove"
flows_started=$SECONDS
flows="$out/flows"
mkdir -p "$flows"
fstate="$flows/linux-machine"
"$corvex" --state "$fstate" devices >/dev/null 2>&1 || true  # a machine with nothing installed
cp "$state/card.txt" "$flows/card.base"

# One X display for every Wine program of these flows, and a wineserver started afresh on it.
# Wine's desktop process takes the display of the program that starts it, and a program that
# runs while a desktop without a display is up cannot make a window (DialogBoxParamW returns
# at once, the configuration looks cancelled): so the programs above, which run without a
# display, must be gone, and every program here runs on this one. (A display of its own for
# each command, xvfb-run -a, fails the same way when the desktop outlives its display.) Xvfb
# writes its display number once it accepts connections.
rm -f "$flows/display"
mkfifo "$flows/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$flows/display" </dev/null >>"$log" 2>&1 &
flows_xvfb=$!
read -r flows_display <"$flows/display"
trap 'stop_wineserver; kill "$flows_xvfb" 2>/dev/null || true' EXIT
fresh_wineserver() {
    stop_wineserver
    wineserver -w </dev/null
    wineserver -p >/dev/null 2>&1 </dev/null
}
fresh_wineserver
export DISPLAY=":$flows_display"

# The service the scenarios above made by hand goes: the flows make their own.
run_wine sc delete corvex || true
# NT keeps the MIDI mapper's key, where the driver names its synthesizer (it writes only into
# a key that exists); a fresh Wine prefix has none, so it is made as the machine would have it.
run_wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\Midimap' /f

# flows_card LINE...: the shared card with the keys of LINEs set so, on both machines.
flows_card() {
    cp "$flows/card.base" "$fstate/card.txt"
    card_set "$fstate/card.txt" "$@"
    card_to_wine "$fstate/card.txt"
}

# reg_values FILE.reg: the values of the keys the driver writes (the service's key and the
# MIDI mapper's), one "key|name|type:data" line each, sorted; key names in lower case, as the
# registry compares them. Takes Wine's exports (UTF-16) and the Linux machine's file alike.
reg_values() {
    [[ -s "$1" ]] || return 0
    if [[ "$(head -c2 "$1" | od -An -tx1 | tr -d ' ')" == "fffe" ]]; then
        iconv -f UTF-16 -t UTF-8 "$1"
    else
        cat "$1"
    fi | tr -d '\r' | awk '
        function hexval(h) { h = tolower(h); return index("0123456789abcdef", substr(h, 1, 1)) * 16 - 16 + index("0123456789abcdef", substr(h, 2, 1)) - 1 }
        # A REG_EXPAND_SZ written as hex(2): UTF-16LE bytes (the names here are ASCII).
        function utf16(bytes,   n, b, i, c, s) {
            n = split(bytes, b, ",")
            s = ""
            for (i = 1; i + 1 <= n; i += 2) {
                c = hexval(b[i]) + 256 * hexval(b[i + 1])
                if (c == 0) break
                s = s sprintf("%c", c)
            }
            return s
        }
        {
            line = $0
            while (line ~ /\\$/ && (getline more) > 0) {
                sub(/\\$/, "", line)
                sub(/^[ \t]+/, "", more)
                line = line more
            }
            if (line ~ /^\[/) { key = tolower(substr(line, 2, length(line) - 2)); next }
            if (key !~ /^hkey_local_machine\\system\\currentcontrolset\\services\\corvex(\\|$)/ &&
                key != "hkey_local_machine\\software\\microsoft\\windows nt\\currentversion\\midimap") next
            if (!match(line, /^"[^"]*"=/)) next
            name = substr(line, 2, RLENGTH - 3)
            data = substr(line, RLENGTH + 1)
            if (data ~ /^"/) { data = substr(data, 2, length(data) - 2); gsub(/\\\\/, "\\", data); data = "sz:" data }
            else if (data ~ /^hex\(2\):/) data = "expand_sz:" utf16(substr(data, 8))
            else data = tolower(data)
            print key "|" name "|" data
        }' | sort
}

# The values the service manager itself keeps for a service, which differ between the
# platforms: Wine adds the service's account (ObjectName) and its shutdown timeout, and stores
# the image path as REG_SZ where NT (and the simulated service manager) store REG_EXPAND_SZ.
platform_values() {
    grep -Ev '^hkey_local_machine\\system\\currentcontrolset\\services\\corvex\|(ObjectName|PreshutdownTimeout)\|' |
        sed -E 's/^(hkey_local_machine\\system\\currentcontrolset\\services\\corvex\|ImagePath\|)expand_sz:/\1sz:/'
}

compare_registry() {
    local step="$1"
    rm -f "$flows/wine-service.reg" "$flows/wine-midimap.reg"
    run_wine reg export 'HKLM\System\CurrentControlSet\Services\corvex' "$(winepath -w "$flows/wine-service.reg" 2>/dev/null </dev/null)" /y || true
    run_wine reg export 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\Midimap' "$(winepath -w "$flows/wine-midimap.reg" 2>/dev/null </dev/null)" /y || true
    { reg_values "$flows/wine-service.reg"; reg_values "$flows/wine-midimap.reg"; } | platform_values | sort >"$flows/$step.wine.values"
    reg_values "$fstate/registry.reg" | platform_values | sort >"$flows/$step.linux.values"
    same_on_both "flows $step: registry" "$flows/$step.linux.values" "$flows/$step.wine.values" \
        "$(wc -l <"$flows/$step.linux.values") values" || true
}

# flows_step NAME LANG REGISTRY COMMAND [--configure]: the command on both machines, LANG the
# system locale ("" for the machine's own); REGISTRY "yes" compares the registry afterwards.
# Printed lines are compared but for the Linux command's drawing of the dialog; a refused
# configuration the Linux command does not keep, and says so, where the real registry keeps
# what the dialog wrote before the card refused it.
flows_step() {
    local step="$1" lang="$2" registry="$3"
    shift 3
    local linux_lang=() wine_env=()
    if [[ -n "$lang" ]]; then
        linux_lang=(--lang "${lang%%_*}")
        wine_env=(env "LC_ALL=$lang.UTF-8")
    fi
    local linux_flags=()
    if [[ "$1" != remove ]]; then linux_flags=(-y); fi
    local linux_code=0 wine_code=0
    "$corvex" --state "$fstate" "$@" "${linux_flags[@]}" "${linux_lang[@]}" \
        >"$flows/$step.linux.out" 2>"$flows/$step.linux.err" </dev/null || linux_code=$?
    "${wine_env[@]}" timeout 120 wine "$host" "$@" \
        >"$flows/$step.wine.out" 2>"$flows/$step.wine.err" </dev/null || wine_code=$?
    { grep -Ev '^(==|  |$)' "$flows/$step.linux.out"; grep '^corvex' "$flows/$step.linux.err"; } |
        sed 's/^corvex: the card refused the configuration, nothing was changed:/corvex: the card refused the configuration:/' \
            >"$flows/$step.linux.lines" || true
    { tr -d '\r' <"$flows/$step.wine.out"; tr -d '\r' <"$flows/$step.wine.err" | grep '^corvex'; } \
        >"$flows/$step.wine.lines" || true
    if [[ "$linux_code" != "$wine_code" ]]; then
        echo "FAILED: flows $step: Linux exits $linux_code, Wine $wine_code"
        failed=1
    fi
    if same_on_both "flows $step (exit $wine_code)" "$flows/$step.linux.lines" "$flows/$step.wine.lines"; then
        sed 's/^/    /' "$flows/$step.wine.lines"
    fi
    if [[ "$registry" == yes ]]; then compare_registry "$step"; fi
}

flows_card
flows_step install-configure "" yes install --configure
flows_step configure-again "" yes configure
flows_step remove "" yes remove
# No chip answers the detection start (message 6, Japanese); the codec answers elsewhere (the
# driver moves the port and the OK reports both ports in the German text); no interrupt is
# free ("Configuration Error" 2 refuses the OK; English on a Danish machine, a language the
# driver has no texts in; the dialog is cancelled, which on a first configuration removes the
# service); the DMA channel is taken (3, French); the chip does not answer (4, Italian).
#
# A card that the first configuration has to deal with, then the driver removed again:
# NAME, the card's line, the machine's language, whether the registry is compared after the
# configuration (a refused one is not kept by the Linux command).
while read -r name line lang registry; do
    flows_card "${line//_/ }"
    flows_step "$name" "$lang" "$registry" install --configure
    flows_step "$name-remove" "" yes remove
done <<'CASES'
no-chip        chip.present_=_no     ja_JP yes
port-moved     port.codec_=_0xE80    de_DE yes
no-irq         irq.free_=_none       da_DK no
no-dma         dma.free_=_0          fr_FR no
not-responding chip.responding_=_no  it_IT no
CASES
# The machine as the scenarios around these have it: the typical card, and the service made
# by hand as at the start.
run_wine reg delete 'HKLM\Software\Corvex' /f || true
run_wine sc create corvex type= kernel start= demand binPath= 'C:\windows\system32\drivers\corvex.sys' ||
    { cat "$out/last.txt"; echo "FAILED: the service cannot be made again after the flows"; failed=1; }
# The programs after these run without a display again, on a wineserver of their own.
fresh_wineserver
unset DISPLAY
kill "$flows_xvfb" 2>/dev/null || true
wait "$flows_xvfb" 2>/dev/null || true
trap stop_wineserver EXIT
echo "flows: $((SECONDS - flows_started)) s"
