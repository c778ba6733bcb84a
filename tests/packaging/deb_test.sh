#!/usr/bin/env bash
# The Debian package of the client, on this machine:
#   deb_test.sh <build folder of the client> <x11_tool>
# Makes the package with CPack and checks it as Debian would: lintian (no
# error and no warning), its files, its computed dependencies and what it
# recommends, the manual page rendered by man with warnings on, the AppStream
# metainfo and the desktop entry validated, the changelog, manual page and
# metainfo naming the package's version, the APT source it adds (the build's
# repository address, Signed-By its key) and that key (the build's
# TW_APT_REPOSITORY_KEY, public only).
# Then, in network and mount namespaces of the test's own (loopback_site.sh:
# the service's host names on this loopback over HTTPS with a test CA, APT's
# sources and keyrings the test's copies), installs it with dpkg, checks the
# APT source and key its postinst put in place, starts the installed client
# under Xvfb until its window "Tide-Wise" shows the service's page, and
# checks that it made no update request: the service saw the page's requests
# and none under /downloads/, and the client logged that it checks for no
# update. Then purges the package (the source, the key and the package's
# state go with it).
# Installing needs root (or sudo without a password): without, the checks of
# the package run and the test exits 77 (skipped) before installing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/loopback_site.sh"


# Installed, started and purged inside the namespaces: inside <work> <package> <x11_tool>
inside() {
  local work=$1 deb=$2 x11_tool=$3
  export DEBIAN_FRONTEND=noninteractive
  dpkg -i "$deb" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg -i (what the package depends on must be installed: scripts/install-deps.sh)"; }
  [ "$(dpkg-query -W -f='${Status}' tide-wise)" = "install ok installed" ] || fail "not installed"
  desktop-file-validate /usr/share/applications/tide-wise.desktop || fail "desktop entry"
  cmp -s "$source_file" "$work/root/usr/share/tide-wise/apt/tide-wise.sources" ||
    fail "the postinst did not add the package's APT source"
  cmp -s "$keyring" "$work/root/usr/share/tide-wise/apt/tide-wise-archive-keyring.gpg" ||
    fail "the postinst did not put the repository's key in $keyring"

  # The installed client, with its profile in the scratch folder, against
  # the service on this loopback.
  start_site "$work/pki" "$work/requests.log"
  trap stop_site EXIT
  export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache"
  # A runtime folder of its own: the single-instance lock and socket of
  # another client on this machine are not this one's.
  export XDG_CONFIG_HOME="$work/home/config" XDG_RUNTIME_DIR="$work/runtime"
  mkdir -p "$HOME"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" bash -c '
    /usr/bin/tide-wise >"$1/client.log" 2>&1 &
    client=$!
    status=0
    "$2" find Tide-Wise 30000 >/dev/null || status=1
    # The service page has been asked for and the launch sequence has decided.
    for _ in $(seq 300); do
      grep -qs "\"path\":\"/app/\"" "$1/requests.log" && grep -q "update: no update check" "$1/client.log" && break
      sleep 0.1
    done
    "$2" close Tide-Wise >/dev/null 2>&1 || true
    for _ in $(seq 100); do kill -0 $client 2>/dev/null || break; sleep 0.1; done
    kill $client 2>/dev/null && wait $client 2>/dev/null
    exit $status' _ "$work" "$x11_tool" || { cat "$work/client.log"; fail "no window titled Tide-Wise from /usr/bin/tide-wise"; }
  stop_site
  grep -q '"path":"/app/"' "$work/requests.log" ||
    { cat "$work/client.log" "$work/requests.log"; fail "the installed client never asked for the service page"; }
  grep -q "update: no update check" "$work/client.log" ||
    { cat "$work/client.log"; fail "the client did not log that it checks for no update"; }
  ! grep -q '"path":"/downloads/' "$work/requests.log" ||
    fail "the packaged client asked for an update: $(grep '"path":"/downloads/' "$work/requests.log")"
  echo "the installed client: $(wc -l <"$work/requests.log") request(s) to the service, none for an update"

  dpkg --purge tide-wise >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
  for left in /usr/bin/tide-wise "$source_file" "$keyring" /var/lib/tide-wise; do
    [ ! -e "$left" ] || fail "$left left after purge"
  done
}
if [ "${1:-}" = --inside ]; then
  inside "$2" "$3" "$4"
  exit
fi

build=$1 x11_tool=$2
work=$(mktemp -d)
installed=0
as_root=()
finish() {
  if [ "$installed" = 1 ] && dpkg-query -W -f='${db:Status-Abbrev}' tide-wise 2>/dev/null | grep -qv '^un'; then
    "${as_root[@]}" bash -c 'source "$1/loopback_site.sh"; run_isolated "$2/pki" "$2/apt" dpkg --purge tide-wise' \
      _ "$here" "$work" >/dev/null 2>&1 || true
  fi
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

# The APT source the package adds: the build's repository, its key by Signed-By.
url=$(sed -n 's/^TW_APT_REPOSITORY_URL:[A-Z]*=//p' "$build/CMakeCache.txt")
sources="$root/usr/share/tide-wise/apt/tide-wise.sources"
for field in "Types: deb" "URIs: ${url%/}" "Suites: stable" "Components: main" \
             "Architectures: $(dpkg-deb -f "$deb" Architecture)" "Signed-By: $keyring"; do
  grep -qxF -- "$field" "$sources" || fail "the package's APT source lacks '$field'"
done
# The key: the build's TW_APT_REPOSITORY_KEY, one public key and nothing secret.
key_setting=$(sed -n 's/^TW_APT_REPOSITORY_KEY:[A-Z]*=//p' "$build/CMakeCache.txt")
mkdir -m 700 "$work/gnupg"
show_keys() { gpg --homedir "$work/gnupg" --batch --quiet --no-autostart --with-colons --show-keys "$1"; }
[ "$(show_keys "$root/usr/share/tide-wise/apt/tide-wise-archive-keyring.gpg" | grep -E '^(pub|sec|ssb):' | cut -d: -f1)" = pub ] ||
  fail "the package's keyring is not one public key"
[ "$(show_keys "$root/usr/share/tide-wise/apt/tide-wise-archive-keyring.gpg" | grep '^fpr:' | head -n 1)" = \
  "$(show_keys "$key_setting" | grep '^fpr:' | head -n 1)" ] || fail "the package's key is not $key_setting"

if [ "$(id -u)" -ne 0 ]; then
  sudo -n true 2>/dev/null || { echo "skipped: installing a package needs root"; exit 77; }
  as_root=(sudo -n)
fi
status=$(dpkg-query -W -f='${db:Status-Abbrev}' tide-wise 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = "un " ] || fail "tide-wise is on this machine ($status); the test would replace it"

site_host=$(sed -n 's/^TW_SITE_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")
backend_host=$(sed -n 's/^TW_BACKEND_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")
make_site_pki "$work/pki" "$site_host" "www.$site_host" "$backend_host"
installed=1
"${as_root[@]}" bash -c 'source "$1/loopback_site.sh"; run_isolated "$2/pki" "$2/apt" bash "$1/deb_test.sh" --inside "$2" "$3" "$4"' \
  _ "$here" "$work" "$deb" "$x11_tool"
installed=0
echo "Debian package: all checks passed"
