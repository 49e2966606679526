#!/usr/bin/env bash
# Installation checks.
#   install_e2e.sh manlint <source dir>            the manual pages pass mandoc's lint, no warnings
#   install_e2e.sh prefix <source dir> <build dir> what `make install` does, into a fresh prefix:
#                                                   stripped programs, gzipped pages, copyright,
#                                                   changelog and completion where a user and
#                                                   bash look, and the installed wuf runs from PATH
#   install_e2e.sh lintian <source dir> <build dir> [deb]
#                                                   the Debian package (built here from the build
#                                                   dir unless given) holds the same tree and
#                                                   passes lintian without errors or warnings; its
#                                                   version is wuf's
#   install_e2e.sh completion <completion file>     bash, given the completion, offers the words
#                                                   wuf reads at that place of its command line
#   install_e2e.sh demo <source dir> <build dir>    the demonstration `make run` runs: both logs
#                                                   shown by their contents, files compared
#   install_e2e.sh package [build dir]              (CI, as root) the Debian package installed with
#                                                   dpkg: wuf from PATH, its page found by man
# Exit 0 pass, 1 fail, 77 skipped.
set -u
case_name=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The installed wuf, found on PATH, on a quiet line: `p` lists the parameters and the run ends
# with exit code 1 since no file was logged.
run_from_path() {
    local expect_path=$1
    [ "$(command -v wuf)" = "$expect_path" ] || fail "wuf on PATH is $(command -v wuf), not $expect_path"
    (cd "$work" && WUFCOM1=fd:3,4 JEXPORT=1 setsid -w wuf 1 p 3< <(exec sleep 10 </dev/null 2>/dev/null) \
        4>/dev/null </dev/null >out 2>err)
    local code=$?
    [ $code = 1 ] || fail "installed wuf ended with $code: $(cat "$work/err")"
    grep -q "Q = " "$work/out" || fail "installed wuf did not list its parameters: $(cat "$work/out")"
    grep -q "WUF FINISHED! exit code = 1" "$work/out" || fail "no closing line"
    # The installed program file (stripped, in a package) still carries a block that the
    # installed wufset finds and accepts: quitting at once ends with 0 and changes nothing.
    if command -v wufset >/dev/null; then
        cp "$expect_path" "$work/wuf.copy"
        printf 'q' | wufset "$work/wuf.copy" >"$work/wufset.out" 2>&1 ||
            fail "wufset refused the installed wuf: $(cat "$work/wufset.out")"
        cmp -s "$expect_path" "$work/wuf.copy" || fail "wufset changed the file without a save"
    fi
}

# An installed tree under $1 (a prefix, or a package's usr/) against the sources in $2: programs
# without debugging information or symbol tables, pages only gzipped, copyright, changelog and
# completion where dpkg, man and bash-completion look.
check_tree() {
    local root=$1 src=$2 program page
    for program in wuf wufset screenad; do
        [ -f "$src/docs/man/$program.1" ] || continue
        [ -x "$root/bin/$program" ] || fail "$program not installed in bin"
        if readelf -S --wide "$root/bin/$program" | grep -E -q '\.(debug_|symtab)'; then
            fail "$root/bin/$program is not stripped: $(readelf -S --wide "$root/bin/$program" |
                grep -E -o '\.(debug_[a-z_]*|symtab)' | tr '\n' ' ')"
        fi
        page=$root/share/man/man1/$program.1
        [ ! -e "$page" ] || fail "$page installed uncompressed"
        [ -f "$page.gz" ] || fail "$page.gz not installed"
        gzip -dc "$page.gz" | cmp -s - "$src/docs/man/$program.1" || fail "$page.gz is not $program.1"
    done
    cmp -s "$root/share/doc/wuf/copyright" "$src/packaging/copyright" || fail "copyright not installed"
    gzip -dc "$root/share/doc/wuf/changelog.gz" 2>/dev/null | cmp -s - "$src/packaging/changelog" ||
        fail "changelog.gz not installed"
    cmp -s "$root/share/bash-completion/completions/wuf" "$src/tools/completion/wuf" ||
        fail "the completion is not installed in share/bash-completion/completions/wuf"
}

# Offers of the completion for one command line; the cursor is at its end, so a line ending in a
# space completes an empty word.  Prints the offers sorted, on one line, each quoted as the shell
# would need it (`my\ notes` is one offer).
complete_line() {
    local completion=$1 line=$2
    bash --norc --noprofile -c '
        source "$1" || exit 1
        read -r -a COMP_WORDS <<<"$2"
        [[ $2 == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$2 COMP_POINT=${#2}
        _wuf wuf "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        ((${#COMPREPLY[@]})) || exit 0
        printf "%q\n" "${COMPREPLY[@]}" | sort | tr "\n" " " | sed "s/ $//"' \
        _ "$completion" "$line"
}

case $case_name in
manlint)
    command -v mandoc >/dev/null || { echo "mandoc not installed"; exit 77; }
    src=$2
    pages=("$src"/docs/man/*.1)
    [ ${#pages[@]} -ge 2 ] || fail "manual pages missing"
    for page in "${pages[@]}"; do
        out=$(mandoc -T lint -W warning "$page" 2>&1) || fail "$page: $out"
        [ -z "$out" ] || fail "$page: $out"
        name=$(basename "$page" .1)
        mandoc -T ascii "$page" | sed "s/.\x08//g" | grep -q "^NAME" || fail "$page does not render"
    done
    # Every option letter and parameter letter that wuf takes appears in its page.
    text=$(mandoc -T ascii "$src/docs/man/wuf.1" | sed 's/.\x08//g')
    for letter in + 7 8g E F I i M N P Q T W Y Z a b c e f g k m n o p q r s t u w y z; do
        grep -q -- "-$letter" <<<"$text" || fail "wuf.1 does not describe option -$letter"
    done
    for var in WUFCOM1 WUFUART_ WUFDRIVE_ JEXPORT JEXLOG JEXOPT JEXFILES DIRRX MAXBYTES ZONE \
               WUFWINDOW WUFTRACE WUFTRACEFILE; do
        grep -q "$var" <<<"$text" || fail "wuf.1 does not describe $var"
    done
    ;;
prefix)
    src=$2 build=$3
    # The install command of `make install`: stripped unless STRIP=0.
    install_command() {
        make -s -n -C "$src" install BUILD="$build" PREFIX="$work/root" "$@" | grep 'cmake --install'
    }
    [[ $(install_command) == *--strip* ]] || fail "make install does not strip: $(install_command)"
    [[ $(install_command STRIP=0) != *--strip* ]] || fail "make install STRIP=0 strips"
    cmake --install "$build" --prefix "$work/root" --strip >/dev/null || fail "cmake --install failed"
    check_tree "$work/root" "$src"
    [ "$("$work/root/bin/screenad" | wc -c)" = 6440 ] || fail "installed screenad output"
    PATH="$work/root/bin:$PATH" run_from_path "$work/root/bin/wuf"
    if command -v man >/dev/null; then
        page=$(MANPATH="$work/root/share/man" man -w wuf 2>&1)
        [ "$page" = "$work/root/share/man/man1/wuf.1.gz" ] || fail "man -w wuf finds '$page'"
    fi
    ;;
lintian)
    src=$2 build=$3 deb=${4:-}
    for tool in lintian dpkg-deb cpack; do
        command -v $tool >/dev/null || { echo "$tool not installed"; exit 77; }
    done
    if [ -z "$deb" ]; then
        (cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.txt" 2>&1) ||
            fail "cpack failed: $(cat "$work/cpack.txt")"
        deb=$(ls "$work"/deb/wuf_*.deb)
    fi
    [ -f "$deb" ] || fail "no package $deb"
    # Errors and warnings fail; an override in the package is the only way to accept one.
    lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 ||
        fail "lintian on $(basename "$deb"): $(grep -v 'root privileges' "$work/lintian.txt")"
    if grep -E '^[EW]: ' "$work/lintian.txt"; then fail "lintian reported the lines above"; fi
    dpkg-deb -x "$deb" "$work/x" || fail "dpkg-deb -x $deb"
    check_tree "$work/x/usr" "$src"
    version=$(dpkg-deb -f "$deb" Version)
    changelog_version=$(gzip -dc "$work/x/usr/share/doc/wuf/changelog.gz" | sed -n '1s/^wuf (\([^)]*\)).*/\1/p')
    [ "$version" = "$changelog_version" ] ||
        fail "package version $version, changelog's latest entry $changelog_version"
    # wuf --version names the same version; a wuf without the word fails it as a bad command.
    if said=$(timeout 20 "$work/x/usr/bin/wuf" --version </dev/null 2>&1); then
        program_version=$(grep -E -o '[0-9]+\.[0-9]+\.[0-9]+' <<<"$said" | head -1)
        [ "$program_version" = "$version" ] ||
            fail "wuf --version says \"$said\", the package is $version"
    else
        echo "this wuf has no --version; package and changelog agree on $version"
    fi
    echo "lintian: $(basename "$deb") clean"
    ;;
completion)
    completion=$2
    [ -f "$completion" ] || fail "no completion file $completion"
    mkdir -p "$work/files/sub"
    touch "$work/files/a.txt" "$work/files/ab.bin" "$work/files/-notes.txt" "$work/files/my notes"
    cd "$work/files"
    options='-+ -7 -8g -E -F -I -M -N -P -Q -T -W -Y -Z -a -b -c -e -f -g -i -k -m -n -o -p -q -r -s -t -u -w -y -z'
    # line | the offers, sorted (LC_ALL=C order)
    cases=(
        'wuf s|sb speed sx sz'
        'wuf 2 sp|speed'
        'wuf ;s|\;sb \;speed \;sx \;sz'
        'wuf C|CON'
        'wuf 2 C|'
        'wuf --|--help --version'
        'wuf r|rb rc re ro rx rz'
        'wuf speed 11|115200'
        'wuf 1 handshake s|slow sw'
        'wuf port 1|1 10 11 12 13 14 15 16 17 18'
        'wuf e 150000 |'
        'wuf e 150000 2400 s|sb speed sx sz'
        "wuf rz -|$options"
        "wuf 2 speed 38400 sz -w -|$options"
        "wuf t -|$options"
        'wuf t -T s|sb speed sx sz'
        'wuf sz a|a.txt ab.bin'
        'wuf rzm s|sub'
        'wuf sz a.txt s|sub'
        'wuf sx my|my\ notes'
        'wuf sz a.txt -|-notes.txt'
        'wuf rb -y -|'"$options"
    )
    for row in "${cases[@]}"; do
        line=${row%%|*} want=${row#*|}
        got=$(LC_ALL=C complete_line "$completion" "$line") || fail "bash could not source $completion"
        [ "$got" = "$want" ] || fail "'$line<TAB>' offers '$got', not '$want'"
    done
    ;;
demo)
    src=$2 build=$3
    bash "$src/tools/demo.sh" "$build" </dev/null >"$work/demo.txt" 2>"$work/demo.err" ||
        fail "the demonstration failed: $(cat "$work/demo.txt" "$work/demo.err")"
    # The files the demonstration wrote are gone at exit: no path into them may be shown.
    ! grep -q '/tmp/wuf_demo' "$work/demo.txt" || fail "the demonstration shows temporary paths: $(
        grep '/tmp/wuf_demo' "$work/demo.txt")"
    for file in readme.txt table.txt random.bin ctrlz.bin; do
        grep -q "^Z .* $file " "$work/demo.txt" || fail "receiver's log line for $file not shown"
        grep -q "^z .* $file " "$work/demo.txt" || fail "sender's log line for $file not shown"
        grep -q "^$file: received intact$" "$work/demo.txt" || fail "$file not compared"
    done
    ;;
package)
    [ "$(id -u)" = 0 ] || { echo "not root: the package is not installed"; exit 77; }
    deb=$(ls "${2:-build}"/wuf_*.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || fail "no package built"
    dpkg -i "$deb" >/dev/null || fail "dpkg -i $deb failed"
    dpkg -L wuf | grep -q '^/usr/share/man/man1/wuf.1.gz$' || fail "wuf.1.gz not in the package"
    dpkg -L wuf | grep -q '^/usr/share/bash-completion/completions/wuf$' ||
        fail "the completion is not in the package"
    if command -v man >/dev/null; then
        [ "$(man -w wuf 2>/dev/null)" = /usr/share/man/man1/wuf.1.gz ] ||
            fail "man -w wuf finds '$(man -w wuf 2>&1)'"
    fi
    hash -r
    run_from_path /usr/bin/wuf
    echo "installed $(basename "$deb"); /usr/bin/wuf runs"
    ;;
*) fail "unknown case $case_name" ;;
esac
exit 0
