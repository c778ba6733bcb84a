#!/usr/bin/env bash
# The Debian package's updates through its APT repository, on this machine:
#   apt_repository_test.sh <build folder of the client>
#
# 1. The package of the build, made by CPack with the repository key this
#    test signs with in place of the build's (a CPack pre-build script swaps
#    that one file), at the build's version and at an older one; the package's
#    source file names the build's repository address (TW_APT_REPOSITORY_URL)
#    and its key by Signed-By.
# 2. tools/release/apt-repository.sh makes the signed repository from both
#    packages (the key's passphrase in a file), and two bad copies: one whose
#    InRelease was altered after signing, one signed by another key.
# 3. In namespaces of the test's own, where the site's host is this loopback
#    (HTTPS, a test CA added to the CA bundle there) and APT's sources, lists,
#    cache and keyrings are the test's (the machine's stay as they are):
#    a. the older package, installed with dpkg as a downloaded file is, adds
#       the source file and the key under /usr/share/keyrings/, and no key to
#       the globally trusted ones;
#    b. apt-get update reads the repository: InRelease fetched and checked,
#       exit status 0, no warning, error or notice; the newer version is the
#       candidate;
#    c. the person adds a line to the source file; apt-get install
#       --only-upgrade moves the package to the newer version and keeps the
#       changed file;
#    d. the altered InRelease and the one signed by another key are refused:
#       apt-get update fails and names the bad signature or the unknown key;
#    e. purge removes the source file and the key;
#    f. a source file of that name that was there before the package is kept
#       by the installation and by the purge; one the person removed stays
#       removed by an upgrade.
# Needs root (namespaces, dpkg); exits 77 (skipped) otherwise. The package is
# purged at the end, also on failure. A machine that has tide-wise installed,
# or an APT source of that name, is left alone: the test fails at once.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/loopback_site.sh"


# ---------------------------------------------------------------------------
# The scenario, run inside the namespaces: scenario <work folder>
scenario() {
  local work=$1
  export DEBIAN_FRONTEND=noninteractive
  local new older url site_host site_port path
  new=$(cat "$work/new.version") older=$(cat "$work/older.version")
  read -r url site_host site_port path <"$work/site"
  local trusted_before
  trusted_before=$(ls -A /etc/apt/trusted.gpg.d; [ ! -e /etc/apt/trusted.gpg ] || md5sum /etc/apt/trusted.gpg)
  ln -sfn "$work/repository" "$work/served"
  start_site "$work/pki" "$work/requests.log" "$path/" "$work/served"
  trap stop_site EXIT
  installed_version() { dpkg-query -W -f='${Version}' tide-wise 2>/dev/null || true; }
  update() { # <log>: apt-get update's status
    local status=0
    apt-get update >"$1" 2>&1 || status=$?
    return $status
  }

  echo "a. the downloaded package adds the repository"
  dpkg -i "$work/older/tide-wise.deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
  [ "$(installed_version)" = "$older" ] || fail "installed: '$(installed_version)', expected $older"
  [ -f "$source_file" ] || fail "no $source_file after the first installation"
  cmp -s "$source_file" "$work/package.sources" || fail "$source_file is not the package's: $(cat "$source_file")"
  [ "$(stat -c %a "$source_file")" = 644 ] || fail "$source_file has mode $(stat -c %a "$source_file")"
  cmp -s "$keyring" "$work/keys/repository.gpg" || fail "$keyring is not the repository's key"
  [ "$(ls -A /etc/apt/trusted.gpg.d; [ ! -e /etc/apt/trusted.gpg ] || md5sum /etc/apt/trusted.gpg)" = "$trusted_before" ] ||
    fail "the package changed the globally trusted keys"

  echo "b. apt-get update accepts the repository"
  update "$work/update.log" || { cat "$work/update.log"; fail "apt-get update failed"; }
  cat "$work/update.log"
  ! grep -qE '^(W|E|N|Err):' "$work/update.log" || fail "apt-get update reports problems"
  grep -q "^Get:[0-9]* $url stable InRelease" "$work/update.log" ||
    fail "apt-get update did not fetch InRelease"
  grep -qF "\"path\":\"$path/dists/stable/InRelease\"" "$work/requests.log" || fail "no InRelease request"
  local candidate
  candidate=$(apt-cache policy tide-wise | awk '$1 == "Candidate:" { print $2 }')
  [ "$candidate" = "$new" ] || { apt-cache policy tide-wise; fail "candidate '$candidate', expected $new"; }

  echo "c. the system's upgrade brings the newer version; the person's change stays"
  printf '# kept by the person\n' >>"$source_file"
  cp "$source_file" "$work/changed.sources"
  apt-get install --only-upgrade -y tide-wise >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "upgrade"; }
  ! grep -qE '^(W|E):' "$work/upgrade.log" || { cat "$work/upgrade.log"; fail "apt-get install reports problems"; }
  [ "$(installed_version)" = "$new" ] || fail "installed after the upgrade: '$(installed_version)', expected $new"
  grep -qF "\"path\":\"$path/pool/main/t/tide-wise/tide-wise_${new}_$(dpkg --print-architecture).deb\"" \
    "$work/requests.log" ||
    fail "the new package did not come from the repository"
  cmp -s "$source_file" "$work/changed.sources" || fail "the upgrade replaced the person's source file"
  cmp -s "$keyring" "$work/keys/repository.gpg" || fail "the upgrade lost the repository's key"

  echo "d. a repository with an altered InRelease, or signed by another key, is refused"
  local bad name message
  for bad in "altered:The following signatures were invalid: BADSIG $(cat "$work/keys/repository.id")" \
             "other-key:NO_PUBKEY $(cat "$work/keys/other.id")"; do
    name=${bad%%:*} message=${bad#*:}
    ln -sfn "$work/$name" "$work/served"
    # Over the indexes read before: they stay, the new ones are not used.
    update "$work/refused.log" || true
    grep -qF -- "$message" "$work/refused.log" || { cat "$work/refused.log"; fail "$name: no '$message' from apt"; }
    grep -qF "The repository is not updated and the previous index files will be used" "$work/refused.log" ||
      { cat "$work/refused.log"; fail "$name: apt took the new indexes"; }
    # Without them: nothing from the repository at all.
    find /var/lib/apt/lists -maxdepth 1 -type f -name '*tidewise*' -delete
    if update "$work/refused.log"; then
      cat "$work/refused.log"
      fail "$name: apt-get update accepted the repository"
    fi
    grep -qF -- "$message" "$work/refused.log" || { cat "$work/refused.log"; fail "$name: no '$message' from apt"; }
    grep -qF "is not signed" "$work/refused.log" || { cat "$work/refused.log"; fail "$name: apt does not call it unsigned"; }
    [ -z "$(apt-cache madison tide-wise)" ] || fail "$name: apt lists tide-wise from the refused repository"
    echo "  $name: refused ($message)"
    ln -sfn "$work/repository" "$work/served"
    update "$work/update.log" || { cat "$work/update.log"; fail "apt-get update of the good repository again"; }
  done

  echo "e. purge removes the source file and the key"
  dpkg --purge tide-wise >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
  [ ! -e "$source_file" ] || fail "$source_file left after purge"
  [ ! -e "$keyring" ] || fail "$keyring left after purge"
  [ ! -e /var/lib/tide-wise ] || fail "/var/lib/tide-wise left after purge"

  echo "f. a source file the package did not write, or the person removed, stays so"
  printf 'Types: deb\nURIs: https://mirror.example/tide-wise\nSuites: stable\nComponents: main\nEnabled: no\n' \
    >"$source_file"
  cp "$source_file" "$work/own.sources"
  dpkg -i "$work/older/tide-wise.deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
  cmp -s "$source_file" "$work/own.sources" || fail "the installation replaced a source file it did not write"
  dpkg --purge tide-wise >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
  cmp -s "$source_file" "$work/own.sources" || fail "the purge removed a source file the package did not write"
  rm "$source_file"
  dpkg -i "$work/older/tide-wise.deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
  rm "$source_file"
  dpkg -i "$work/new/tide-wise.deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i (upgrade)"; }
  [ ! -e "$source_file" ] || fail "the upgrade put back the source file the person removed"
  dpkg --purge tide-wise >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
  echo "APT repository: all steps passed"
}

if [ "${1:-}" = --scenario ]; then
  scenario "$2"
  exit
fi

# ---------------------------------------------------------------------------
build=$1
src=$(cd "$here/../.." && pwd)
[ "$(id -u)" = 0 ] || { echo "skipped: needs root (namespaces of its own, dpkg)"; exit 77; }
status=$(dpkg-query -W -f='${db:Status-Abbrev}' tide-wise 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = "un " ] || fail "tide-wise is on this machine ($status); the test would replace it"
[ ! -e "$source_file" ] && [ ! -e /var/lib/tide-wise ] || fail "this machine has $source_file or /var/lib/tide-wise"

work=$(mktemp -d)
finish() {
  # Purged where the scenario ran, so that what the package's scripts remove
  # is the namespace's copy, never a file of the machine's.
  if dpkg-query -W -f='${db:Status-Abbrev}' tide-wise 2>/dev/null | grep -qv '^un'; then
    run_isolated "$work/pki" "$work/apt" dpkg --purge tide-wise >/dev/null 2>&1 || dpkg --purge tide-wise >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap finish EXIT
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date +%s)}

echo "1. the packages"
# The repository is served where the package's source file says it is.
url=$(sed -n 's/^TW_APT_REPOSITORY_URL:[A-Z]*=//p' "$build/CMakeCache.txt")
url=${url%/}
[[ "$url" =~ ^https://([a-z0-9.-]+)(:([0-9]+))?(/.*)?$ ]] || fail "TW_APT_REPOSITORY_URL '$url' is not an https address"
site_host=${BASH_REMATCH[1]}
echo "$url $site_host ${BASH_REMATCH[3]:-443} ${BASH_REMATCH[4]:-}" >"$work/site"
make_site_pki "$work/pki" "$site_host"
export GNUPGHOME="$work/gnupg"
mkdir -m 700 "$GNUPGHOME" "$work/keys"
umask 077
printf 'repository passphrase %s\n' "$RANDOM$RANDOM" >"$work/keys/passphrase"
umask 022
for key in repository other; do
  gpg --batch --quiet --pinentry-mode loopback --passphrase-file "$work/keys/passphrase" \
    --quick-gen-key "Tide-Wise test $key key <$key@tidewise.example>" ed25519 sign never
  fpr=$(gpg --batch --quiet --with-colons --list-secret-keys "$key@tidewise.example" | awk -F: '$1 == "fpr" { print $10; exit }')
  gpg --batch --pinentry-mode loopback --passphrase-file "$work/keys/passphrase" --armor \
    --export-secret-keys "$fpr" >"$work/keys/$key.secret.asc"
  gpg --batch --armor --export "$fpr" >"$work/keys/$key.asc"
  gpg --batch --export "$fpr" >"$work/keys/$key.gpg"
  echo "${fpr: -16}" >"$work/keys/$key.id"
done
gpgconf --kill all
rm -rf "$GNUPGHOME"
unset GNUPGHOME

cat >"$work/use-test-key.cmake" <<EOF
file(GLOB_RECURSE keyrings "\${CPACK_TEMPORARY_DIRECTORY}/*tide-wise-archive-keyring.gpg")
if(NOT keyrings)
  message(FATAL_ERROR "the package carries no tide-wise-archive-keyring.gpg")
endif()
file(COPY_FILE "$work/keys/repository.gpg" "\${keyrings}")
EOF
version=$(sed -n 's/^CPACK_PACKAGE_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt" || true)
version=${version:-$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")}
[ -n "$version" ] || fail "no package version in $build/CPackConfig.cmake"
echo "$version" >"$work/new.version"
echo "$version~older1" >"$work/older.version"
for which in new older; do
  {
    echo "include(\"$build/CPackConfig.cmake\")"
    echo "set(CPACK_PRE_BUILD_SCRIPTS \"$work/use-test-key.cmake\")"
    [ "$which" = new ] || echo "set(CPACK_DEBIAN_PACKAGE_VERSION \"$(cat "$work/older.version")\")"
  } >"$work/cpack-$which.cmake"
  cpack -G DEB --config "$work/cpack-$which.cmake" -B "$work/$which" >"$work/cpack-$which.log" 2>&1 ||
    { cat "$work/cpack-$which.log"; fail "cpack ($which)"; }
  mv "$work/$which"/tide-wise_*.deb "$work/$which/tide-wise.deb"
  [ "$(dpkg-deb -f "$work/$which/tide-wise.deb" Version)" = "$(cat "$work/$which.version")" ] || fail "$which version"
done
dpkg-deb --fsys-tarfile "$work/new/tide-wise.deb" | tar -xO ./usr/share/tide-wise/apt/tide-wise.sources \
  >"$work/package.sources"
for field in "Types: deb" "URIs: $url" "Suites: stable" "Components: main" \
             "Architectures: $(dpkg --print-architecture)" "Signed-By: $keyring"; do
  grep -qxF -- "$field" "$work/package.sources" || fail "the package's source file lacks '$field'"
done

echo "2. the repository, and two bad copies"
release_tool="$src/tools/release/apt-repository.sh"
"$release_tool" --signing-key "$work/keys/repository.secret.asc" --password-file "$work/keys/passphrase" \
  --public-key "$work/keys/repository.asc" "$work/repository" "$work/older/tide-wise.deb" "$work/new/tide-wise.deb" \
  </dev/null || fail "apt-repository.sh"
for file in InRelease Release Release.gpg "main/binary-$(dpkg --print-architecture)/Packages.xz"; do
  [ -s "$work/repository/dists/stable/$file" ] || fail "the repository has no dists/stable/$file"
done
[ "$(grep -c '^Package: tide-wise' "$work/repository/dists/stable/main/binary-$(dpkg --print-architecture)/Packages")" = 2 ] ||
  fail "the index does not list both versions"
# The secret key and its passphrase are nowhere in what is published.
! grep -rqlF -- "$(head -c 40 "$work/keys/passphrase")" "$work/repository" || fail "the passphrase is in the repository"
! grep -rqlF "PRIVATE KEY" "$work/repository" || fail "a secret key is in the repository"
cp -a "$work/repository" "$work/altered"
sed -i 's/^Description: .*/Description: another repository/' "$work/altered/dists/stable/InRelease"
! cmp -s "$work/repository/dists/stable/InRelease" "$work/altered/dists/stable/InRelease" || fail "InRelease not altered"
cp -a "$work/repository" "$work/other-key"
rm -rf "$work/other-key/dists"
"$release_tool" --signing-key "$work/keys/other.secret.asc" --password-file "$work/keys/passphrase" \
  "$work/other-key" "$work/new/tide-wise.deb" </dev/null >/dev/null 2>&1 || fail "apt-repository.sh (other key)"

echo "3. on this machine, in namespaces of the test's own"
run_isolated "$work/pki" "$work/apt" bash "$0" --scenario "$work"
