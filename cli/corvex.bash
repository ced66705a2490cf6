# bash completion for corvex(1): the subcommands, their options (read from the command's
# own --help, so that they stay in step), files by kind, the values of --engine,
# --emulator, --api, --midi-api, --lang and --source, and the mixer's control names (read
# from `corvex mixer` on the machine the command line names).

# The options of `corvex ARGUMENTS` that take a value (the word after them is that value),
# from its --help: "--rate UINT" takes one, "--quiet" does not.
_corvex_value_options() {
    "$@" --help 2>/dev/null | sed -nE 's/^  (-[a-zA-Z0-9],)?(--[a-z][a-z0-9-]*) (TEXT|UINT|INT|FLOAT)\b.*/\1 \2/p' |
        tr ',\n' '  '
}

# COMPREPLY from the words of $1 that begin with $cur.
_corvex_words() {
    local IFS=$' \t\n'
    COMPREPLY=($(compgen -W "$1" -- "$cur"))
}

# COMPREPLY: folders, and files whose name ends in one of the extensions $1 (a|b|c).
_corvex_files() {
    local IFS=$'\n' item
    COMPREPLY=()
    for item in $(compgen -d -- "$cur"); do COMPREPLY+=("$item/"); done
    for item in $(compgen -f -- "$cur"); do
        [[ -d $item ]] && continue
        if [[ -z $1 || ${item,,} =~ \.($1)$ ]]; then COMPREPLY+=("$item"); fi
    done
    compopt -o filenames -o nospace 2>/dev/null
}

_corvex() {
    local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD - 1]}"
    local corvex="${COMP_WORDS[0]}" sub="" mixer_sub="" state=() i word values="--state"
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${COMP_WORDS[i]}"
        if [[ $word == --state ]]; then
            state=(--state "${COMP_WORDS[i + 1]}")
        fi
        if [[ " $values " == *" $word "* ]]; then
            ((i++))
        elif [[ $word != -* ]]; then
            if [[ -z $sub ]]; then
                sub="$word"
                values+=" $(_corvex_value_options "$corvex" "$sub")"
            elif [[ $sub == mixer && -z $mixer_sub ]]; then
                mixer_sub="$word"
                values+=" $(_corvex_value_options "$corvex" mixer "$mixer_sub")"
            fi
        fi
    done

    case "$prev" in
    --state | -d | --output-dir)
        COMPREPLY=($(compgen -d -- "$cur"))
        compopt -o filenames 2>/dev/null
        return
        ;;
    --engine) _corvex_words "auto tamro adlib"; return ;;
    --emulator) _corvex_words "nuked dosbox"; return ;;
    --api) _corvex_words "auto jack pulse alsa"; return ;;
    --midi-api) _corvex_words "auto jack alsa"; return ;;
    --lang) _corvex_words "en de es fr it ja da"; return ;;
    --bits) _corvex_words "8 16"; return ;;
    --channels) _corvex_words "1 2"; return ;;
    -s | --source)
        _corvex_files "wav"
        [[ tone == "$cur"* ]] && COMPREPLY+=(tone)
        [[ input == "$cur"* ]] && COMPREPLY+=(input)
        return
        ;;
    -i | --input) _corvex_files "wav"; return ;;
    -o | --output)
        _corvex_files "wav"
        [[ $sub == midi && -z $cur ]] && COMPREPLY+=(-)
        return
        ;;
    --fm-log) _corvex_files ""; return ;;
    esac
    if [[ $prev == -* && " $values " == *" $prev "* ]]; then
        COMPREPLY=()  # a number or a name of the person's own
        return
    fi

    if [[ $cur == -* ]]; then
        local help
        if [[ -z $sub ]]; then
            help="$("$corvex" --help 2>/dev/null)"
        elif [[ -n $mixer_sub ]]; then
            help="$("$corvex" mixer "$mixer_sub" --help 2>/dev/null)"
        else
            help="$("$corvex" "$sub" --help 2>/dev/null)"
        fi
        _corvex_words "$(sed -nE 's/^  (-[a-zA-Z0-9],)?(--[a-z][a-z0-9-]*).*/\1 \2/p' <<<"$help" | tr ',' ' ')"
        return
    fi

    case "$sub" in
    "") _corvex_words "configure devices install midi mixer play pnp-install record remove synth" ;;
    midi) _corvex_files "mid|midi|smf|rmi" ;;
    play | record) _corvex_files "wav" ;;
    mixer)
        case "$mixer_sub" in
        "") _corvex_words "set watch apply" ;;
        apply) _corvex_files "" ;;
        set)
            # The control's name, the first word after `set`: every control of the listing
            # (four blanks, the name padded to its column), a blank written as "\ ".
            local count=0 name typed="${cur//\\/}" IFS=$'\n'
            for ((i = 1; i < COMP_CWORD; i++)); do
                [[ ${COMP_WORDS[i]} == set ]] && count=$((COMP_CWORD - i))
            done
            ((count == 1)) || return
            COMPREPLY=()
            for name in $("$corvex" "${state[@]}" mixer 2>/dev/null | sed -nE 's/^    (.{28}) .*/\1/p' |
                sed -E 's/ +$//' | sort -u); do
                [[ $name == "$typed"* ]] && COMPREPLY+=("$(printf '%q' "$name")")
            done
            ;;
        esac
        ;;
    esac
}

complete -F _corvex corvex
