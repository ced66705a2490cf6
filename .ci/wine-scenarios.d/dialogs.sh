# Sourced by .ci/wine-scenarios: dialogs 10 and 11 as the driver opens them on a real window
# system, once per language of the module. Each run configures the driver (DRV_CONFIGURE
# with no owner, as the control panel sends it); corvexhost walks the controls the driver's
# dialog procedures set up, saves a picture of each dialog into $out/dialogs, presses About,
# OK and Cancel. Every control's id, class and text must be the ones the module's resources
# give in that language, the procedures' choices (check marks, list selections, enabled and
# shown controls) the same in every language, and the kernel service must survive Cancel.
#
# Platform notes:
# - Wine takes the language of resources from the process's locale (LC_ALL), so each
#   language runs with its own; the glibc locales are compiled into the build folder.
# - No window manager runs on the X server, so Wine draws the frames and captions itself
#   ("Decorated" = N).
# - The card is a configured Corvex2 in every language, then the first model in US English
#   (the chip version written beforehand: corvex.sys answers no detection start), with both
#   DMA channels and the MPU-401 on, so that most of the controls the procedure can change
#   are on; the card key is put back as it was.
echo "== dialogs"
dialogs_started=$SECONDS
dialogs="$out/dialogs"
mkdir -p "$dialogs"
dialog_languages=(de_DE es_ES fr_FR it_IT en_US ja_JP)
# Resource file suffix of each locale, in the same order.
dialog_files=(de es fr it en ja)

locales="$windows/locales"
for language in "${dialog_languages[@]}"; do
    [[ -d "$locales/$language.UTF-8" ]] ||
        localedef -i "$language" -f UTF-8 "$locales/$language.UTF-8" >>"$log" 2>&1 || true
done

# Wine does not look into the folder Debian puts Wine's own fonts in (fonts-wine): the
# prefix's font folder gets the dialog font (Tahoma, which "MS Shell Dlg" stands for) and the
# caption buttons' glyphs (Marlett), as a Windows installation has them.
for font in tahoma.ttf tahomabd.ttf marlett.ttf; do
    if [[ -f "/usr/share/wine/fonts/$font" ]]; then
        cp "/usr/share/wine/fonts/$font" "$WINEPREFIX/drive_c/windows/Fonts/"
    fi
done

# One X server for every run: the Wine session's desktop keeps the display it first used.
rm -f "$dialogs/display"
mkfifo "$dialogs/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dialogs/display" >>"$log" 2>&1 </dev/null &
xvfb_pid=$!
display=""
read -r -t 60 display <"$dialogs/display" || true
rm -f "$dialogs/display"

card_key='HKLM\System\CurrentControlSet\Services\corvex\Parameters\Device0'
card_saved="$dialogs/card-key.reg"
run_wine reg export "$card_key" "$(winepath -w "$card_saved" 2>/dev/null </dev/null)" /y ||
    rm -f "$card_saved"
set_card() {  # NAME VALUE: a DWORD of the card key
    run_wine reg add "$card_key" /v "$1" /t REG_DWORD /d "$2" /f ||
        { cat "$out/last.txt"; echo "FAILED: the card key cannot be written"; failed=1; }
}
set_card "First Load" 0    # configured before: Cancel keeps the service
set_card "Port" $((0x530))
set_card "Interrupt" 10
set_card "DmaChannel" 1
set_card "DMA In" 0
set_card "Dual DMA" 1
set_card "MPUEnabled" 1
set_card "MPU Port" $((0x330))
set_card "MPU Int" 9
run_wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f || true

# check_dialogs NAME LOCALE FILE: one run in the locale, checked against the resources of
# that language (FILE: dialogs_FILE.rc, strings_FILE.rc) and the card's expected choices:
#   dialog_set      the texts the procedures put in at the start (dialog-texts.awk's "set")
#   dialog_choices  state and items lines the walk must contain
#   dialog_selected LIST "ITEM" pairs: the item each list has selected and shows
check_dialogs() {
    local name="$1" language="$2" file="$3"
    local prefix="$dialogs/$name" number missing pair list want items selection chosen shown
    rm -f "$prefix-10.png" "$prefix-11.png"
    # As run_wine, in the language's locale (set for Wine only: this shell has none).
    if ! timeout 300 env DISPLAY=":$display" LC_ALL="$language.UTF-8" LOCPATH="$locales" \
        wine "$host" dialogs "$(winepath -w "$prefix" 2>/dev/null </dev/null)" \
        >"$out/last.txt" 2>>"$log" </dev/null; then
        tr -d '\r' <"$out/last.txt"
        echo "FAILED: dialogs $name: corvexhost did not see both dialogs through"
        failed=1
        return
    fi
    tr -d '\r' <"$out/last.txt" >"$prefix.txt"
    (cd "$root/resources" && awk -v set="$dialog_set" -f "$root/.ci/wine-scenarios.d/dialog-texts.awk" \
        "dialogs_$file.rc" "strings_$file.rc" dialogs_layout.rc) >"$prefix.expected"
    # The dialog's line without its place on the screen; each dialog's controls in order.
    # A drop-down list's text is its selected item, checked with the lists below.
    seen() {
        grep -E "^(dialog|control) $1 " "$prefix.txt" |
            sed -E -e 's/^(dialog [0-9]+ ".*") at .*/\1/' -e 's/^(control [0-9]+ [0-9]+ ComboBox) ".*"$/\1 ""/'
    }
    expected() { grep -E "^(dialog|control) $1 " "$prefix.expected"; }
    for number in 11 10; do
        if [[ "$(seen $number)" == "$(expected $number)" ]] && [[ -n "$(expected $number)" ]]; then
            echo "dialogs $name: dialog $number: $(seen $number | grep -c '^control') controls as the resources give them"
        else
            echo "FAILED: dialogs $name: dialog $number differs from the resources (expected, then seen)"
            diff <(expected $number) <(seen $number) || true
            failed=1
        fi
        [[ -s "$prefix-$number.png" ]] ||
            { echo "FAILED: dialogs $name: no picture of dialog $number"; failed=1; }
    done
    grep -E '^(state|items) ' "$prefix.txt" >"$prefix.choices"
    missing="$(grep -vxF -f "$prefix.choices" <<<"$dialog_choices" || true)"
    if [[ -n "$missing" ]]; then
        echo "FAILED: dialogs $name: the dialog does not show the card's configuration:"
        echo "$missing"
        failed=1
    fi
    for pair in "${dialog_selected[@]}"; do
        list="${pair%% *}"
        want="${pair#* }"
        items="$(grep "^items 11 $list " "$prefix.txt" || true)"
        selection="$(awk '{print $4}' <<<"$items")"
        chosen="none"
        if [[ "$selection" =~ ^[0-9]+$ ]]; then
            chosen="$(grep -o '"[^"]*"' <<<"$items" | sed -n "$((selection + 1))p")"
        fi
        shown="$(sed -nE "s/^control 11 $list ComboBox (\".*\")$/\1/p" "$prefix.txt")"
        [[ "$chosen" == "$want" && "$shown" == "$want" ]] ||
            { echo "FAILED: dialogs $name: list $list has $chosen selected and shows $shown, not $want"; failed=1; }
    done
    # The configuration dialog is centred on the screen.
    local left="" top width height screen_width screen_height
    read -r left top width height screen_width screen_height < <(
        sed -nE 's/^dialog 11 ".*" at (-?[0-9]+),(-?[0-9]+) size ([0-9]+),([0-9]+) screen ([0-9]+),([0-9]+)$/\1 \2 \3 \4 \5 \6/p' "$prefix.txt") || true
    if [[ -z "$left" ]] || ((left != (screen_width - width) / 2 || top != (screen_height - height) / 2)); then
        echo "FAILED: dialogs $name: the configuration dialog is not centred ($(grep '^dialog 11' "$prefix.txt"))"
        failed=1
    fi
    # A text wider or taller than its control (or the caption, id 0, than its bar), or with
    # characters its font has no glyph for, fails, unless dialog-fit-exceptions.txt lists
    # it with its reason.
    local misfit exception
    while read -r misfit; do
        exception="$(awk -v file="$file" -v at="$misfit" '$1 == file && $2 " " $3 == at' \
            "$root/.ci/wine-scenarios.d/dialog-fit-exceptions.txt")"
        if [[ -n "$exception" ]]; then
            echo "  dialog ${misfit% *} control ${misfit#* } does not fit, as listed: ${exception#* * * }"
        else
            echo "FAILED: dialogs $name: dialog ${misfit% *} control ${misfit#* }: $(grep "^fit ${misfit} " "$prefix.txt")"
            failed=1
        fi
    done < <(awk '$1 == "fit" {
             n = split($0, f, " "); missing = f[n]; split(f[n - 2], room, "x"); split(f[n - 4], text, "x")
             if (text[1] + 0 > room[1] + 0 || text[2] + 0 > room[2] + 0 || missing + 0 > 0) print $2, $3
         }' "$prefix.txt")
}

if [[ -z "$display" ]]; then
    echo "FAILED: dialogs: the X server did not start"
    failed=1
else
    # A Corvex2 with both DMA channels (playback DRQ1, recording DRQ0) and the MPU-401 on,
    # in every language. The procedures put in the Cancel caption, the model title (also
    # in the About box), the third playback and the three recording buttons' labels, and
    # the version; every stored value is selected in its list.
    set_card "LSI Version" $((0x20))
    dialog_set='11:2=s33|11:1052=s77|11:1004=s72|11:1046=s70|11:1047=s71|11:1048=s72|10:100=t4.00.7318|10:500=s77'
    dialog_choices='state 11 1001 visible enabled checked
state 11 1044 visible enabled
state 11 1045 visible enabled
state 11 1003 visible enabled checked
state 11 1046 visible enabled checked
state 11 1047 visible enabled
state 11 1049 hidden enabled
state 11 1036 visible enabled checked
state 11 1037 visible enabled
state 11 1038 visible enabled
state 11 2 visible enabled
items 11 1034 0 "530h" "608h" "E80h" "F40h"
items 11 1037 1 "300h" "330h" "332h" "334h"'
    dialog_selected=('1034 "530h"' '1035 "10"' '1037 "330h"' '1038 " 9"')
    for index in "${!dialog_languages[@]}"; do
        check_dialogs "corvex2-${dialog_files[$index]}" "${dialog_languages[$index]}" "${dialog_files[$index]}"
        # The procedure's choices are the same whatever the language.
        first="$dialogs/corvex2-${dialog_files[0]}.choices"
        this="$dialogs/corvex2-${dialog_files[$index]}.choices"
        if ((index > 0)) && [[ -f "$this" ]] && ! cmp -s "$first" "$this"; then
            echo "FAILED: dialogs corvex2-${dialog_files[$index]}: the controls' states differ from ${dialog_files[0]}'s"
            diff "$first" "$this" || true
            failed=1
        fi
    done

    # The first model, in US English: the recording column is three texts paired with the
    # playback channels (DRQ1, DRQ0, DRQ0) in place of the recording buttons.
    set_card "LSI Version" $((0x10))
    dialog_set='11:2=s33|11:1052=s78|11:1004=s72|11:1049=s73|11:1050=s74|11:1051=s75|10:100=t4.00.7318|10:500=s78'
    dialog_choices='state 11 1001 visible enabled checked
state 11 1003 visible enabled checked
state 11 1046 hidden enabled
state 11 1047 hidden enabled
state 11 1048 hidden enabled
state 11 1049 visible enabled
state 11 1050 visible enabled
state 11 1051 visible enabled
items 11 1034 0 "530h" "604h" "E80h" "F40h"
items 11 1035 2 " 7" " 9" "10" "11"
items 11 1037 1 "300h" "330h" "332h" "334h"
items 11 1038 2 " 5" " 7" " 9" "10"'
    dialog_selected=('1034 "530h"' '1035 "10"' '1037 "330h"' '1038 " 9"')
    check_dialogs corvex-en en_US en
fi
kill "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true

# The service is still there (Cancel on a configured card deletes nothing), and the card
# key is as it was before.
run_wine sc query corvex
grep -q "SERVICE_NAME: corvex" "$out/last.txt" ||
    { echo "FAILED: dialogs: the corvex service is gone after Cancel"; failed=1; }
run_wine reg delete "$card_key" /f || true
if [[ -f "$card_saved" ]]; then
    run_wine reg import "$(winepath -w "$card_saved" 2>/dev/null </dev/null)" ||
        { echo "FAILED: dialogs: the card key cannot be put back"; failed=1; }
fi
echo "dialogs: $((SECONDS - dialogs_started)) s"
