# The controls of dialogs 10 and 11 in one language as the module's resources define them,
# in the lines `corvexhost dialogs` prints:
#   dialog D "CAPTION"
#   control D ID CLASS "TEXT"
# Reads the language's dialog texts (dialogs_XX.rc), its string table (strings_XX.rc) and the
# layout (dialogs_layout.rc), in that order. `set` names the texts the dialog procedures put
# in at the start, each "D:ID=sN" (string N of the table) or "D:ID=tTEXT", separated by "|".
#
#   awk -v set='11:2=s33|10:100=t4.00.7318' -f dialog-texts.awk dialogs_de.rc strings_de.rc dialogs_layout.rc

function quoted_text(line,    start, rest, end) {
    start = index(line, "\"")
    if (start == 0) return ""
    rest = substr(line, start + 1)
    end = index(rest, "\"")
    return substr(rest, 1, end - 1)
}

function control_id(word) {
    if (word == "IDOK") return 1
    if (word == "IDCANCEL") return 2
    if (word == "-1") return 65535  # an id of a 16-bit template, as the window holds it
    return word
}

function class_of(keyword) {
    if (keyword ~ /^(LTEXT|CTEXT|RTEXT)$/) return "Static"
    if (keyword == "COMBOBOX") return "ComboBox"
    if (keyword ~ /BUTTON$|CHECKBOX$|^GROUPBOX$|^RADIOBUTTON$/) return "Button"
    return "?" keyword
}

function text_of(word) {
    if (word ~ /^"/) return quoted_text(word)
    if (word in macro) return macro[word]
    return "?" word
}

BEGIN {
    count = split(set, pairs, "|")
    for (i = 1; i <= count; ++i) {
        split(pairs[i], halves, "=")
        overrides[halves[1]] = substr(pairs[i], length(halves[1]) + 2)
    }
}

FILENAME ~ /dialogs_[a-z]+\.rc$/ && FILENAME !~ /layout/ && $1 == "#define" {
    macro[$2] = quoted_text($0)
    next
}

FILENAME ~ /strings_/ && $1 ~ /^[0-9]+,$/ {
    strings[substr($1, 1, length($1) - 1)] = quoted_text($0)
    next
}

FILENAME ~ /layout/ && $2 == "DIALOG" { dialog = $1; next }
FILENAME ~ /layout/ && $1 == "CAPTION" {
    printf "dialog %s \"%s\"\n", dialog, text_of($2)
    next
}

FILENAME ~ /layout/ && dialog != "" && $1 ~ /^[A-Z]+$/ && $1 !~ /^(STYLE|FONT|BEGIN|END|CAPTION)$/ {
    keyword = $1
    line = $0
    sub(/^[ \t]*[A-Z]+[ \t]+/, "", line)
    # COMBOBOX has no text: its first field is the id.
    if (keyword == "COMBOBOX") {
        text = ""
    } else if (line ~ /^"/) {
        text = quoted_text(line)
        sub(/^"[^"]*"[ \t]*,[ \t]*/, "", line)
    } else {
        split(line, words, ",")
        text = text_of(words[1])
        sub(/^[^,]*,[ \t]*/, "", line)
    }
    split(line, words, ",")
    gsub(/[ \t]/, "", words[1])
    id = control_id(words[1])
    key = dialog ":" id
    if (key in overrides) {
        value = overrides[key]
        text = substr(value, 1, 1) == "s" ? strings[substr(value, 2)] : substr(value, 2)
    }
    printf "control %s %s %s \"%s\"\n", dialog, id, class_of(keyword), text
}
