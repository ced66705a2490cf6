#!/usr/bin/env bash
# The project's commands on a Debian machine. Each installs the packages it needs first.
#
#   ./dev.sh main          the main job: the demo MIDI file through the driver to ./demo.wav
#   ./dev.sh test [PRESET] build and run every test (PRESET: default, asan or tsan)
#   ./dev.sh cross-check   compile every driver source with the mingw-w64 i686 compiler
#   ./dev.sh dll           build CORVEX32.DLL with it and check exports, entry and imports
#   ./dev.sh fuzz [SECONDS] [TARGET...]  build the fuzz preset and search with its targets for
#                          SECONDS each, from a seed libFuzzer chooses (fuzz/run.sh)
#   ./dev.sh fuzz --ci [TARGET...]       the inputs fuzz/runs.txt gives each target, as CI runs them
#   ./dev.sh fuzz --grow SECONDS [TARGET...]  a search, merged into the corpora in the tree
#   ./dev.sh wine          run the real CORVEX32.DLL under Wine with the kernel driver
#                          corvex.sys, and compare it with the Linux build
#   ./dev.sh deb           build the Debian package build/default/corvex_VERSION_ARCH.deb
#                          and check it with lintian
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$ROOT"

# The main job's packages are in .ci/packages; the tests' and the cross build's on top of
# them in .ci/packages-test.
MAIN_PACKAGES=(.ci/packages)
ALL_PACKAGES=(.ci/packages .ci/packages-test)

# Extra options of apt-get install (the Wine packages are installed without the ones they
# only recommend: the scenarios need none of them).
APT_OPTIONS=()

# Installs the packages of the lists given that are missing.
install_packages() {
    local missing=()
    while read -r package; do
        [[ -z "$package" || "$package" == \#* ]] && continue
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done < <(cat "$@")
    ((${#missing[@]} == 0)) && return 0
    local sudo=()
    ((EUID != 0)) && sudo=(sudo)
    echo "installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${APT_OPTIONS[@]}" "${missing[@]}"
}

# build PRESET [CMAKE-ARGUMENTS...]: configures and builds every target of the preset.
build() {
    local preset="$1"
    shift
    cmake --preset "$preset" "$@" >/dev/null
    cmake --build --preset "$preset"
}

run_tests() {
    local preset="${1:-default}"
    build "$preset" -DBUILD_TESTING=ON
    ctest --preset "$preset"
}

# Only what the corvex command needs: the driver, its resources, the simulated machine and
# the host; no tests, no benchmarks.
run_main() {
    cmake --preset default -DBUILD_TESTING=OFF >/dev/null
    cmake --build --preset default --target corvex
    ./build/default/corvex midi smf/demo.mid -o demo.wav
    echo "demo.wav is in $ROOT"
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
    # Its resources are those the Linux build serves, byte for byte (when the tests are built).
    if [[ -x build/default/tests/test_platform ]]; then
        CORVEX_DLL=build/windows/CORVEX32.DLL build/default/tests/test_platform \
            --gtest_filter='DriverResources.TheCrossBuiltDllCarriesTheFile' --gtest_brief=1
    fi
}

run_fuzz() {
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz
    fuzz/run.sh "$@"
}

# The Debian package of the corvex command: CPack's DEB generator over the install rules of
# the default build (the same rules the install test checks), the dependencies from
# dpkg-shlibdeps; lintian must report no error.
run_deb() {
    cmake --preset default >/dev/null
    cmake --build --preset default --target corvex corvex_man corvex_changelog
    rm -f build/default/corvex_*.deb
    (cd build/default && cpack -G DEB >/dev/null)
    local deb
    deb="$(ls build/default/corvex_*.deb)"
    lintian --fail-on error "$deb"
    echo "$deb"
}

# The real DLL on a real Win32 implementation: Wine (32-bit) hosts CORVEX32.DLL, the host
# program corvexhost.exe and the NT kernel driver corvex.sys; the same scenarios run on the
# Linux build and must agree.
run_wine() {
    local started=$SECONDS
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        local sudo=()
        ((EUID != 0)) && sudo=(sudo)
        "${sudo[@]}" dpkg --add-architecture i386
    fi
    install_packages "${ALL_PACKAGES[@]}"
    APT_OPTIONS=(--no-install-recommends)
    install_packages .ci/packages-wine
    echo "packages: $((SECONDS - started)) s"
    build windows
    .ci/check-dll build/windows/CORVEX32.DLL
    cmake --preset default >/dev/null
    cmake --build --preset default --target corvex
    .ci/wine-scenarios build/default/corvex build/windows
    echo "wine: $((SECONDS - started)) s in all"
}

case "${1:-}" in
main) install_packages "${MAIN_PACKAGES[@]}" && run_main ;;
test) install_packages "${ALL_PACKAGES[@]}" && run_tests "${2:-default}" ;;
cross-check) install_packages "${ALL_PACKAGES[@]}" && cross_check ;;
dll) install_packages "${ALL_PACKAGES[@]}" && build_dll ;;
fuzz) shift && install_packages "${ALL_PACKAGES[@]}" && run_fuzz "$@" ;;
wine) run_wine ;;
deb) install_packages "${ALL_PACKAGES[@]}" && run_deb ;;
*)
    sed -n '3,13p' "$0"
    exit 2
    ;;
esac
