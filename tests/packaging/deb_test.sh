#!/usr/bin/env bash
# The Debian package of the client, on this machine:
#   deb_test.sh <build folder of the client> <x11_tool>
# Makes the package with CPack and checks it as Debian would: lintian (no
# error and no warning), its files, its computed dependencies and what it
# recommends, the manual page rendered by man with warnings on, the AppStream
# metainfo and the desktop entry validated, the changelog, manual page and
# metainfo naming the package's version. Then installs it with dpkg (apt-get
# install -f for what it depends on), starts the installed client under Xvfb
# until its window "Tide-Wise" appears, closes it, and removes the package.
# Installing needs root (or sudo without a password): without, the checks of
# the package run and the test exits 77 (skipped) before installing.
set -euo pipefail
build=$1 x11_tool=$2

fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
installed=0
finish() {
  [ "$installed" = 1 ] && "${as_root[@]}" dpkg -r tide-wise >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT

(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
shopt -s nullglob
debs=("$work"/package/tide-wise_*.deb)
[ ${#debs[@]} = 1 ] || fail "expected one package, found: ${debs[*]:-none}"
deb=${debs[0]}

# What the package says about itself.
[ "$(dpkg-deb -f "$deb" Package)" = tide-wise ] || fail "package name"
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == *libwebkit2gtk-4.1-0* && "$depends" == *libc6* ]] || fail "dependencies not computed: '$depends'"
[ "$(dpkg-deb -f "$deb" Recommends)" = fonts-noto-color-emoji ] ||
  fail "recommends '$(dpkg-deb -f "$deb" Recommends)', not the colour-emoji font"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/tide-wise ./usr/share/applications/tide-wise.desktop \
            ./usr/share/icons/hicolor/{32x32,128x128,256x256,512x512}/apps/tide-wise.png \
            ./usr/share/man/man1/tide-wise.1.gz ./usr/share/metainfo/com.tidewise.app.metainfo.xml \
            ./usr/share/doc/tide-wise/copyright ./usr/share/doc/tide-wise/changelog.gz; do
  grep -qx "$path" <<<"$contents" || fail "$path missing from the package"
done

# Debian's checker: any error or warning fails (informational tags may stay).
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian"; }
cat "$work/lintian.log"

root="$work/root"
dpkg-deb -x "$deb" "$root"
# The manual page as man renders it, warnings on (as lintian runs it).
LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
  "$root/usr/share/man/man1/tide-wise.1.gz" >"$work/man.out" 2>"$work/man.err" || fail "man: $(cat "$work/man.err")"
[ ! -s "$work/man.err" ] || fail "man warns: $(cat "$work/man.err")"
# Wide enough that no line wraps or hyphenates; blanks squeezed.
man_page=$(LC_ALL=C.UTF-8 MANWIDTH=250 man -l "$root/usr/share/man/man1/tide-wise.1.gz" 2>/dev/null | tr -s '[:space:]' ' ')
for text in "tide-wise - desktop client" "takes no options and reads no settings" "EXIT STATUS" \
            "com.tidewise.app" "Tide-Wise $version"; do
  grep -qF -- "$text" <<<"$man_page" || fail "the manual page lacks '$text'"
done
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/com.tidewise.app.metainfo.xml" >"$work/as.log" 2>&1 ||
  { cat "$work/as.log"; fail "AppStream metainfo"; }
desktop-file-validate "$root/usr/share/applications/tide-wise.desktop" || fail "desktop entry"
# The version comes from one place: the changelog, the manual page and the
# metainfo name the package's.
zcat "$root/usr/share/doc/tide-wise/changelog.gz" >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] ||
  fail "changelog version: $(head -n 1 "$work/changelog")"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/com.tidewise.app.metainfo.xml" ||
  fail "metainfo release is not $version"
[ "$(head -n 1 "$root/usr/share/doc/tide-wise/copyright")" = \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] || fail "copyright format"

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  sudo -n true 2>/dev/null || { echo "skipped: installing a package needs root"; exit 77; }
  as_root=(sudo -n)
fi

export DEBIAN_FRONTEND=noninteractive
installed=1
if ! "${as_root[@]}" dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
  "${as_root[@]}" apt-get install -f -y -qq >"$work/apt.log" 2>&1 || { cat "$work/dpkg.log" "$work/apt.log"; fail "dependencies"; }
fi
[ "$(dpkg-query -W -f='${Status}' tide-wise)" = "install ok installed" ] || fail "not installed"
desktop-file-validate /usr/share/applications/tide-wise.desktop || fail "desktop entry"

# The installed client, with its profile in the scratch folder.
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" XDG_CONFIG_HOME="$work/home/config"
mkdir -p "$HOME"
xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" bash -c '
  /usr/bin/tide-wise >"$1/client.log" 2>&1 &
  client=$!
  status=0
  "$2" find Tide-Wise 30000 >/dev/null || status=1
  "$2" close Tide-Wise >/dev/null 2>&1 || true
  for _ in $(seq 100); do kill -0 $client 2>/dev/null || break; sleep 0.1; done
  kill $client 2>/dev/null && wait $client 2>/dev/null
  exit $status' _ "$work" "$x11_tool" || { cat "$work/client.log"; fail "no window titled Tide-Wise from /usr/bin/tide-wise"; }

"${as_root[@]}" dpkg -r tide-wise >/dev/null || fail "dpkg -r"
installed=0
[ ! -e /usr/bin/tide-wise ] || fail "/usr/bin/tide-wise left after removal"
echo "Debian package: all checks passed"
