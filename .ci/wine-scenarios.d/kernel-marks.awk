# The kernel driver's log cut at the marks of the MIDI checks (win32/host/midi_checks.h): an
# auxiliary volume change to 0x1000 + N on both sides, which corvex.sys logs as
# "# mixer control ID = 4096+N 4096+N". For each mark, one line:
#
#   N WRITES BATCHES KEYS     the register writes and write requests after mark N up to the
#                             next mark, and the FM voices keyed on when that next mark came
#
# A voice is keyed on while bit 5 of its register B0-B8 (either bank) was last written set.
function flush() {
    if (mark == 0) return
    keys = 0
    for (r in key) if (key[r]) keys++
    print mark, writes, batches, keys
}
/^# mixer control [0-9]+ = [0-9]+ [0-9]+$/ {
    if ($6 == $7 && $6 > 4096 && $6 < 4096 + 1000) {
        flush()
        mark = $6 - 4096
        writes = 0
        batches = 0
    }
    next
}
/^# write / { batches++; next }
/^[0-9]+ [0-9A-F][0-9A-F][0-9A-F] [0-9A-F][0-9A-F]$/ {
    writes++
    if ($2 ~ /^[01]B[0-8]$/) {
        high = index("0123456789ABCDEF", substr($3, 1, 1)) - 1
        key[$2] = high % 4 >= 2
    }
}
END { flush() }
