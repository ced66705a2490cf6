# The card on both machines, sourced by .ci/wine-scenarios: the Linux machine reads its
# card.txt, corvex.sys the same keys from HKLM\Software\Corvex\Card when it starts (numbers
# and yes/no as REG_DWORD, chip.model, fm.device and the lists irq.free and dma.free as
# REG_SZ). The scenarios on other cards (cards.sh) and the flows (flows.sh) use these.

# card_set FILE LINE...: the card file with the key of each "key = value" LINE set so (a card
# names each key once).
card_set() {
    local file="$1" line key
    shift
    for line in "$@"; do
        key="${line%%=*}"
        key="${key//[[:space:]]/}"
        grep -Ev "^[[:space:]]*${key//./\\.}[[:space:]]*=" "$file" >"$file.new" || true
        printf '%s\n' "$line" >>"$file.new"
        mv "$file.new" "$file"
    done
}

# card_to_wine FILE: Wine's card key made afresh from the card file (through $out/card.reg).
card_to_wine() {
    local file="$1" key value
    {
        printf 'REGEDIT4\n\n[-HKEY_LOCAL_MACHINE\\Software\\Corvex\\Card]\n\n[HKEY_LOCAL_MACHINE\\Software\\Corvex\\Card]\n'
        while IFS='=' read -r key value; do
            key="${key//[[:space:]]/}"
            value="${value%%#*}"
            value="$(echo "$value" | sed -E 's/^[[:space:]]+|[[:space:]]+$//g')"
            [[ -z "$key" || "$key" == \#* ]] && continue
            case "$key" in
            chip.model | fm.device | irq.free | dma.free) printf '"%s"="%s"\n' "$key" "$value" ;;
            *)
                case "${value,,}" in
                yes | true) value=1 ;;
                no | false) value=0 ;;
                esac
                printf '"%s"=dword:%08x\n' "$key" "$((value))"
                ;;
            esac
        done <"$file"
    } >"$out/card.reg"
    run_wine reg import "$(winepath -w "$out/card.reg" 2>/dev/null </dev/null)"
}
