#!/usr/bin/env bash
# Installation checks.
#   install_e2e.sh manlint <source dir>            the manual pages pass mandoc's lint, no warnings
#   install_e2e.sh prefix <source dir> <build dir> cmake --install into a fresh prefix: programs
#                                                   and pages where a user looks, and the
#                                                   installed wuf runs from PATH
#   install_e2e.sh package                          (CI, as root) the Debian package installed with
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
    cmake --install "$build" --prefix "$work/root" >/dev/null || fail "cmake --install failed"
    for program in wuf screenad; do
        [ -x "$work/root/bin/$program" ] || fail "$program not installed in bin"
        [ -f "$work/root/share/man/man1/$program.1" ] || fail "$program.1 not installed"
        cmp -s "$src/docs/man/$program.1" "$work/root/share/man/man1/$program.1" ||
            fail "$program.1 differs from the source"
    done
    if [ -f "$src/docs/man/wufset.1" ]; then
        [ -x "$work/root/bin/wufset" ] || fail "wufset not installed in bin"
        [ -f "$work/root/share/man/man1/wufset.1" ] || fail "wufset.1 not installed"
    fi
    [ "$("$work/root/bin/screenad" | wc -c)" = 6440 ] || fail "installed screenad output"
    PATH="$work/root/bin:$PATH" run_from_path "$work/root/bin/wuf"
    ;;
package)
    [ "$(id -u)" = 0 ] || { echo "not root: the package is not installed"; exit 77; }
    deb=$(ls "${2:-build}"/wuf_*.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || fail "no package built"
    dpkg -i "$deb" >/dev/null || fail "dpkg -i $deb failed"
    dpkg -L wuf | grep -q '^/usr/share/man/man1/wuf.1' || fail "wuf.1 not in the package"
    hash -r
    run_from_path /usr/bin/wuf
    echo "installed $(basename "$deb"); /usr/bin/wuf runs"
    ;;
*) fail "unknown case $case_name" ;;
esac
exit 0
