#!/usr/bin/env bash
# The program as a user gets it: a release build (scripts/package) installed into a staging
# directory, whose desktop entry and AppStream data must validate; its Debian package, which lintian
# must pass without errors and whose binary may state its version only in the version dialog's
# label and in what --version prints; then, as root, the package installed with apt, the installed
# program started on a private X server and closed through its window, and the package purged
# without leaving a file behind.
#   test-package.sh WORK-DIR
# Exits 77 (skipped) after the checks that need no root, when not run as root.
set -u -o pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(realpath -m "${1:?usage: test-package.sh WORK-DIR}")
build=$work/build stage=$work/stage unpacked=$work/unpacked
app_id=org.verumina.verumina

step() { printf '\n== %s\n' "$*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

step "release build and Debian package (scripts/package)"
"$root/scripts/package" "$build" || fail "scripts/package failed"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/verumina_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not the project's $version"

step "install into a staging directory"
rm -rf "$stage"
cmake --install "$build" --prefix "$stage/usr" || fail "cmake --install failed"
desktop=$stage/usr/share/applications/$app_id.desktop
metainfo=$stage/usr/share/metainfo/$app_id.metainfo.xml
icons=()
for size in 16 24 32 48 64 128 256; do icons+=("$stage/usr/share/icons/hicolor/${size}x$size/apps/verumina.png"); done
icons+=("$stage/usr/share/icons/hicolor/scalable/apps/verumina.svg")
for f in "$stage/usr/bin/verumina" "$desktop" "$metainfo" "${icons[@]}"; do
    [ -f "$f" ] || fail "not installed: ${f#"$stage"}"
done
for size in 16 24 32 48 64 128 256; do
    [ "$(identify -format '%wx%h' "$stage/usr/share/icons/hicolor/${size}x$size/apps/verumina.png")" = "${size}x$size" ] ||
        fail "the ${size}x$size icon is not $size pixels square"
done

step "desktop entry and AppStream data"
desktop-file-validate "$desktop" || fail "desktop-file-validate found errors"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate found problems"
# The tree as a whole: the metainfo's launchable must be an installed desktop entry.
appstreamcli validate-tree --no-net "$stage" || fail "appstreamcli validate-tree found problems"
exec_name=$(sed -n 's/^Exec=//p' "$desktop")
[ -x "$stage/usr/bin/$exec_name" ] || fail "Exec=$exec_name is not the installed program"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -f "$stage/usr/share/icons/hicolor/32x32/apps/$icon.png" ] || fail "Icon=$icon is not in the icon theme"
newest=$(grep -o '<release version="[^"]*"' "$metainfo" | head -n1 | cut -d'"' -f2)
[ "$newest" = "$version" ] || fail "the metainfo's newest release is $newest, the package's version $version"
echo "valid: ${desktop#"$stage"} ${metainfo#"$stage"}"

step "software-centre catalogue (appstreamcli compose)"
# What a distribution's catalogue generator makes of the installed tree: one component, with its
# icon cached at 64 and 128 pixels, and not a single error, warning or hint.
catalogue=$work/catalogue
rm -rf "$catalogue"
compose_out=$(appstreamcli compose --no-net --no-color --print-report=full --origin=verumina \
    --result-root="$catalogue" "$stage" 2>&1)
compose_status=$?
echo "$compose_out"
[ "$compose_status" -eq 0 ] || fail "appstreamcli compose failed"
hints=$(sed 's/\x1b\[[0-9;]*m//g' <<<"$compose_out")
# AppStream before 0.16.4 (Debian 12 has 0.16.1) does not know the <developer> block that 1.0 asks
# for in place of the deprecated <developer_name>, and calls it an unknown tag: there that one hint
# is expected, and nothing else.
appstream_version=$(LC_ALL=C appstreamcli --version | grep -o '[0-9]\+\.[0-9]\+\.[0-9]\+' | head -n1)
if dpkg --compare-versions "$appstream_version" lt 0.16.4; then
    # The hint's heading is dropped when every place it lists is the tag developer.
    hints=$(awk 'function settle() { if (held != "" && other) print held; held = ""; other = 0 }
                 /^ +[EWIP]: / || /^[^ ]/ { settle() }
                 /^ +I: asv-unknown-tag$/ { held = $0; next }
                 held != "" && /^ +`:[0-9]+` - / && !/ - developer$/ { other = 1 }
                 { print }
                 END { settle() }' <<<"$hints")
fi
! grep -Eq '^ +[EWIP]: ' <<<"$hints" || fail "appstreamcli compose reports issues"
catalogue_xml=$catalogue/usr/share/swcatalog/xml/verumina.xml.gz
[ "$(zcat "$catalogue_xml" | grep -c "<id>$app_id</id>")" -eq 1 ] || fail "the catalogue does not hold $app_id once"
for size in 64 128; do
    zcat "$catalogue_xml" | grep -q "<icon type=\"cached\" width=\"$size\" height=\"$size\">" ||
        fail "the catalogue has no cached ${size}x$size icon"
    [ -f "$catalogue/usr/share/swcatalog/icons/verumina/${size}x$size/$app_id.png" ] ||
        fail "the ${size}x$size icon was not exported to the catalogue"
done
echo "composed: $app_id with cached icons of 64 and 128 pixels"

step "lintian"
lintian_out=$(lintian "$deb" 2>&1)
echo "$lintian_out"
! grep -q '^E: ' <<<"$lintian_out" || fail "lintian reports errors"

step "the program states its version only in the version dialog and --version"
rm -rf "$unpacked"
dpkg-deb -x "$deb" "$unpacked" || fail "cannot unpack $deb"
binary=$unpacked/usr/bin/verumina
label="ヴェルミナ＋α　Ver.$version"
line="ヴェルミナ $version"
printed=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$binary" --version) ||
    fail "verumina --version did not exit with 0"
[ "$printed" = "$line" ] || fail "verumina --version printed \"$printed\", not \"$line\""
in_label=$(grep -a -o -F -- "$label" "$binary" | wc -l)
in_line=$(grep -a -o -F -- "$line" "$binary" | wc -l)
anywhere=$(grep -a -o -F -- "$version" "$binary" | wc -l)
[ "$in_label" -ge 1 ] || fail "the binary does not hold the label \"$label\""
if [ "$anywhere" -ne $((in_label + in_line)) ]; then
    grep -a -o -E ".{0,24}${version//./\\.}.{0,8}" "$binary" >&2
    fail "$version occurs $anywhere times in the binary, only $((in_label + in_line)) of them in the label and --version"
fi
echo "$version occurs only in \"$label\" and \"$line\""

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing the package with apt needs root; the install, start and purge checks did not run"
    exit 77
fi

step "apt-get install $deb"
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=120 "$@"; }
installed=no
purge() { apt_get purge verumina && installed=no; }
# Whatever fails from here on, the machine is not left with the package on it.
trap '[ "$installed" = no ] || purge >/dev/null 2>&1' EXIT
installed=yes
apt_get install "$deb" || fail "apt-get install failed"
[ "$(dpkg-query -W -f='${Status} ${Version}' verumina)" = "install ok installed $version" ] ||
    fail "verumina $version is not installed"
mapfile -t owned < <(dpkg -L verumina)
files=()
for f in "${owned[@]}"; do [ -d "$f" ] || files+=("$f"); done
# The package holds exactly what the install rules install.
diff <(printf '%s\n' "${files[@]}" | sort) <(cd "$stage" && find . ! -type d | sed 's/^\.//' | sort) ||
    fail "the package's files differ from the staged install"

step "start the installed program and close its window"
"$root/tests/support/with-x11.sh" "$root/tests/packaging/run-window.sh" /usr/bin/verumina \
    "/usr/share/applications/$app_id.desktop"
window_result=$?

step "apt-get purge verumina"
purge || fail "apt-get purge failed"
status=$(dpkg-query -W -f='${Status}' verumina 2>/dev/null)
[ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] || fail "verumina is not purged: $status"
left=()
for f in "${files[@]}" /usr/share/doc/verumina; do [ -e "$f" ] || [ -L "$f" ] && left+=("$f"); done
[ ${#left[@]} -eq 0 ] || fail "left behind after purge: ${left[*]}"
echo "purged; none of its ${#files[@]} files is left"

[ "$window_result" -eq 0 ] || fail "the installed program did not start and close as it should (see above)"
echo "PASS"
