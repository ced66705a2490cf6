#!/usr/bin/env bash
# The project's commands on a Debian machine. Each installs the packages it needs first.
#
#   ./dev.sh main          the main job: the demo MIDI file through the driver to demo.wav
#   ./dev.sh test [PRESET] build and run every test (PRESET: default, asan or tsan)
#   ./dev.sh cross-check   compile every driver source with the mingw-w64 i686 compiler
#   ./dev.sh dll           build CORVEX32.DLL with it and check exports, entry and imports
#   ./dev.sh fuzz [SECONDS] [TARGET...]  build the fuzz preset and run its targets (fuzz/run.sh)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$ROOT"

install_packages() {
    local missing=()
    while read -r package; do
        [[ -z "$package" || "$package" == \#* ]] && continue
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done < .ci/packages
    ((${#missing[@]} == 0)) && return 0
    local sudo=()
    ((EUID != 0)) && sudo=(sudo)
    echo "installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
}

build() {
    local preset="$1"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
}

run_tests() {
    local preset="${1:-default}"
    build "$preset"
    ctest --preset "$preset"
}

run_main() {
    build default
    ./build/default/corvex midi host/demo.mid -o demo.wav
}

# The driver folders must build against the real platform headers too.
cross_check() {
    local folders=(driver auxdev wave midi synth_ext synth_adlib mixer config)
    local failed=0 count=0
    for folder in "${folders[@]}"; do
        for source in "$folder"/*.cpp; do
            [[ -e "$source" ]] || continue
            count=$((count + 1))
            i686-w64-mingw32-g++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror \
                -Wno-unused-parameter -Wno-missing-field-initializers \
                -DUNICODE -D_UNICODE -I"$ROOT" "$source" || failed=1
        done
    done
    ((failed == 0)) || { echo "cross check failed"; return 1; }
    echo "cross check: $count driver sources compile for i686-w64-mingw32"
}

build_dll() {
    build windows
    .ci/check-dll build/windows/CORVEX32.DLL
}

run_fuzz() {
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz
    fuzz/run.sh "$@"
}

case "${1:-}" in
main) install_packages && run_main ;;
test) install_packages && run_tests "${2:-default}" ;;
cross-check) install_packages && cross_check ;;
dll) install_packages && build_dll ;;
fuzz) shift && install_packages && run_fuzz "$@" ;;
*)
    sed -n '3,9p' "$0"
    exit 2
    ;;
esac
