# The mixer through mxdMessage on both builds: its lines, controls and values with their
# names in each of the library's languages, then a set of value changes with the
# notifications each caused, and the state the kernel driver keeps over a restart.
# Sourced by .ci/wine-scenarios.
echo "== mixer"
mixer_started=$SECONDS

# Wine takes the thread's language from LC_ALL by the name alone: the locale need not be
# one that glibc has compiled.
mixer_languages=(en:en_US de:de_DE es:es_ES fr:fr_FR it:it_IT ja:ja_JP)

# The Linux machine of the mixer: a copy, so that its changes stay out of the other
# scenarios. Both builds start from the state the library's configuration saved there.
mixer_state="$out/mixer-machine"
rm -rf "$mixer_state"
cp -r "$state" "$mixer_state"
copy_mixer_settings "$mixer_state"

# mixer_compare NAME: what each build printed, its standard output (CR LF from Wine) and then
# the program's own error lines, in its words but for its name (corvex, corvexhost).
mixer_compare() {
    local name="$1"
    mixer_errors() { tr -d '\r' <"$1" | grep '^corvex' | sed -E 's/^corvex(host)?: /corvex: /' || true; }
    { tr -d '\r' <"$out/$name.wine-raw.txt"; mixer_errors "$out/$name.wine-err.txt"; } >"$out/$name.wine.txt"
    { cat "$out/$name.linux-raw.txt"; mixer_errors "$out/$name.linux-err.txt"; } >"$out/$name.linux.txt"
    same_on_both "$name" "$out/$name.linux.txt" "$out/$name.wine.txt" || true
}

# mixer_run NAME LANGUAGE [apply FILE]: the listing (or the changes) on both builds.
mixer_run() {
    local name="$1" language="${2%%:*}" locale="${2#*:}.UTF-8"
    shift 2
    local wine_args=("$@")
    if [[ "${1:-}" == apply ]]; then wine_args=(apply "$(winepath -w "$2" 2>/dev/null </dev/null)"); fi
    # env, not assignments before run_wine: the shell itself would try the locale then.
    env LC_ALL="$locale" timeout 300 wine "$host" mixer "${wine_args[@]}" \
        >"$out/last.txt" 2>"$out/$name.wine-err.txt" </dev/null || echo "mixer $* ended with an error" >>"$out/last.txt"
    cp "$out/last.txt" "$out/$name.wine-raw.txt"
    "$corvex" --state "$mixer_state" mixer --lang "$language" "$@" >"$out/$name.linux-raw.txt" 2>"$out/$name.linux-err.txt" ||
        echo "mixer $* ended with an error" >>"$out/$name.linux-raw.txt"
    mixer_compare "$name"
}

start_driver
for entry in "${mixer_languages[@]}"; do
    mixer_run "mixer-${entry%%:*}" "$entry"
done
mixer_run mixer-changes en:en_US apply "$root/.ci/wine-scenarios.d/mixer-changes.txt"
mixer_run mixer-changed en:en_US
stop_driver
cp "$kernel_log" "$out/mixer.wine-kernel.log"
# The kernel driver logged every change it told of, each once.
notified="$(grep -c '^\(control\|line\) changed:' "$out/mixer-changes.wine.txt" || true)"
logged="$(grep -c '^# mixer ' "$out/mixer.wine-kernel.log" || true)"
if [[ "$notified" -gt 0 && "$notified" == "$logged" ]]; then
    echo "mixer: $notified changes notified, as many in the kernel log"
else
    echo "FAILED: mixer: $notified changes notified, $logged in the kernel log"
    failed=1
fi
# What the kernel driver saved comes back when it starts again.
start_driver
mixer_run mixer-restarted en:en_US
stop_driver
copy_mixer_settings "$state"  # the state the other scenarios started from
echo "mixer: $((SECONDS - mixer_started)) s"
