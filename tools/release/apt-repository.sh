#!/usr/bin/env bash
# Makes or refreshes the signed APT repository of the Debian package:
#
#   tools/release/apt-repository.sh --signing-key FILE [--password-file FILE] [--public-key FILE]
#                                   [--suite stable] [--component main] [--origin Tide-Wise]
#                                   REPOSITORY_FOLDER PACKAGE.deb...
#
# The packages are copied into REPOSITORY_FOLDER/pool/<component>/<letter>/<name>/
# beside those published before (so an earlier version stays installable), and
# the indexes are made anew from the whole pool with Debian's apt-ftparchive:
#   dists/<suite>/<component>/binary-<arch>/Packages, Packages.gz, Packages.xz
#   dists/<suite>/Release  (with the MD5Sum and SHA256 of every index)
#   dists/<suite>/InRelease, the Release file clear-signed, and
#   dists/<suite>/Release.gpg, its detached signature,
# both by gpg with the repository's OpenPGP key. Upload the folder as it is to
# the address the package names (TW_APT_REPOSITORY_URL), the dists/ files
# last.
#
# --signing-key FILE    the repository's secret key, as gpg --export-secret-keys
#                       --armor writes it. Keep it outside the source tree. It is
#                       imported into a temporary GnuPG home (removed at the end).
# --password-file FILE  a file whose first line is the key's passphrase (never
#                       the passphrase itself on a command line); without it gpg
#                       asks on the terminal when the key has one.
# --public-key FILE     the key the package carries (TW_APT_REPOSITORY_KEY): the
#                       signatures must verify with it before anything in the
#                       repository is replaced. Default: the signing key's own.
#
# Needs apt-utils (apt-ftparchive), gpg, gpgv, dpkg-deb, gzip, xz-utils.
set -euo pipefail

program=$(basename "$0")
usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit "${1:-0}"
}
fail() { echo "$program: error: $*" >&2; exit 1; }
note() { echo "$program: $*" >&2; }

signing_key= password_file= public_key= suite=stable component=main origin=Tide-Wise
positional=()
while [ $# -gt 0 ]; do
  case $1 in
    --signing-key) signing_key=${2:?--signing-key needs a FILE}; shift 2 ;;
    --password-file) password_file=${2:?--password-file needs a FILE}; shift 2 ;;
    --public-key) public_key=${2:?--public-key needs a FILE}; shift 2 ;;
    --suite) suite=${2:?--suite needs a name}; shift 2 ;;
    --component) component=${2:?--component needs a name}; shift 2 ;;
    --origin) origin=${2:?--origin needs a text}; shift 2 ;;
    -h | --help) usage ;;
    --) shift; positional+=("$@"); break ;;
    -*) echo "$program: unknown option $1" >&2; usage 2 >&2 ;;
    *) positional+=("$1"); shift ;;
  esac
done
[ ${#positional[@]} -ge 2 ] || { echo "$program: give the repository folder and at least one package" >&2; exit 2; }
[ -n "$signing_key" ] || { echo "$program: give the repository's secret key with --signing-key FILE" >&2; exit 2; }
repository=${positional[0]}
packages=("${positional[@]:1}")
for name in "$suite" "$component"; do
  [[ "$name" =~ ^[a-z0-9][a-z0-9.+-]*$ ]] || fail "'$name' is not a suite or component name (a-z, 0-9, . + -)"
done
[[ "$origin" =~ ^[A-Za-z0-9][A-Za-z0-9\ .+-]*$ ]] || fail "--origin '$origin' may hold letters, digits, spaces and . + -"
for tool in apt-ftparchive gpg gpgv dpkg-deb gzip xz; do
  command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install apt-utils gpg gpgv dpkg xz-utils)"
done
for file in "$signing_key" ${password_file:+"$password_file"} ${public_key:+"$public_key"} "${packages[@]}"; do
  [ -f "$file" ] && [ -r "$file" ] || fail "cannot read $file"
done

work=$(mktemp -d)
export GNUPGHOME="$work/gnupg"
finish() {
  gpgconf --kill all >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT
mkdir -m 700 "$GNUPGHOME"

# The key: one secret key, able to sign.
gpg --batch --quiet --import "$signing_key" 2>"$work/import.log" || fail "$signing_key: $(cat "$work/import.log")"
fingerprints=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "sec" { want = 1 } $1 == "fpr" && want { print $10; want = 0 }')
[ "$(wc -w <<<"$fingerprints")" = 1 ] || fail "$signing_key must hold exactly one secret key (found: ${fingerprints:-none})"
fingerprint=$fingerprints
if [ -n "$public_key" ]; then
  gpg --batch --yes --dearmor --output "$work/check.gpg" "$public_key" 2>/dev/null || cp "$public_key" "$work/check.gpg"
else
  gpg --batch --export "$fingerprint" >"$work/check.gpg"
fi

# The new repository is made beside the old one and replaces its dists/ in one step.
stage="$work/repository"
mkdir -p "$repository" "$stage/dists/$suite"
for deb in "${packages[@]}"; do
  name=$(dpkg-deb -f "$deb" Package) || fail "$deb is not a Debian package"
  version=$(dpkg-deb -f "$deb" Version)
  arch=$(dpkg-deb -f "$deb" Architecture)
  case $name in lib?*) letter=${name:0:4} ;; *) letter=${name:0:1} ;; esac
  pool="pool/$component/$letter/$name"
  target="$repository/$pool/${name}_${version#*:}_$arch.deb"
  if [ -e "$target" ] && ! cmp -s "$deb" "$target"; then
    fail "$target is published already with other content: a version is published once"
  fi
  mkdir -p "$(dirname "$target")"
  cp "$deb" "$target.new" && mv "$target.new" "$target"
  note "added $name $version ($arch)"
done

cd "$repository"
mapfile -t architectures < <(find pool -name '*.deb' -exec dpkg-deb -f {} Architecture \; | sort -u | grep -vx all || true)
[ ${#architectures[@]} -gt 0 ] || architectures=(all)
for arch in "${architectures[@]}"; do
  index="$stage/dists/$suite/$component/binary-$arch"
  mkdir -p "$index"
  apt-ftparchive --arch "$arch" packages "pool/$component" >"$index/Packages" 2>"$work/ftparchive.log" ||
    fail "apt-ftparchive packages: $(cat "$work/ftparchive.log")"
  gzip -9nc "$index/Packages" >"$index/Packages.gz"
  xz -9c "$index/Packages" >"$index/Packages.xz"
  note "$arch: $(grep -c '^Package:' "$index/Packages") package(s) in the index"
done

release="$stage/dists/$suite"
apt-ftparchive \
  -o APT::FTPArchive::Release::Origin="$origin" -o APT::FTPArchive::Release::Label="$origin" \
  -o APT::FTPArchive::Release::Suite="$suite" -o APT::FTPArchive::Release::Codename="$suite" \
  -o APT::FTPArchive::Release::Architectures="${architectures[*]}" \
  -o APT::FTPArchive::Release::Components="$component" \
  -o APT::FTPArchive::Release::Description="$origin packages" \
  release "$release" >"$work/Release" 2>"$work/ftparchive.log" || fail "apt-ftparchive release: $(cat "$work/ftparchive.log")"
mv "$work/Release" "$release/Release"

sign=(gpg --batch --yes --quiet --local-user "$fingerprint" --digest-algo SHA512)
if [ -n "$password_file" ]; then
  sign+=(--pinentry-mode loopback --passphrase-file "$password_file")
elif [ -t 0 ]; then
  sign=(gpg --yes --quiet --local-user "$fingerprint" --digest-algo SHA512 --pinentry-mode loopback)
fi
"${sign[@]}" --clearsign --output "$release/InRelease" "$release/Release" 2>"$work/sign.log" ||
  fail "signing with $fingerprint: $(cat "$work/sign.log")"
"${sign[@]}" --armor --detach-sign --output "$release/Release.gpg" "$release/Release" 2>"$work/sign.log" ||
  fail "signing with $fingerprint: $(cat "$work/sign.log")"

# What apt will check: both signatures, with the key the package carries.
gpgv --keyring "$work/check.gpg" "$release/InRelease" >/dev/null 2>"$work/gpgv.log" ||
  fail "InRelease does not verify with the package's key: $(cat "$work/gpgv.log")"
gpgv --keyring "$work/check.gpg" "$release/Release.gpg" "$release/Release" >/dev/null 2>"$work/gpgv.log" ||
  fail "Release.gpg does not verify with the package's key: $(cat "$work/gpgv.log")"

mkdir -p dists
rm -rf "dists/$suite.old"
[ ! -e "dists/$suite" ] || mv "dists/$suite" "dists/$suite.old"
mv "$release" "dists/$suite"
rm -rf "dists/$suite.old"
note "signed by $fingerprint: $(pwd)/dists/$suite/{InRelease,Release,Release.gpg}"
