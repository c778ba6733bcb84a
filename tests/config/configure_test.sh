#!/usr/bin/env bash
# Configure-time checks of the deployment settings: values that would break
# the policy text, a page script or the generated source are refused with a
# clear message, and public keys written by the minisign tool itself pass.
#
#   configure_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail
src=${1:?source dir}
work=${2:?work dir}
rm -rf "$work" && mkdir -p "$work"
failures=0
passed=0

configure() {  # configure NAME ARGS... ; output in $work/NAME.log
  local name=$1; shift
  cmake -S "$src" -B "$work/$name" -G Ninja -DTW_BUILD_CLIENT=OFF -DTW_BUILD_TESTS=OFF "$@" >"$work/$name.log" 2>&1
}

expect_refused() {  # expect_refused NAME MESSAGE ARGS...
  local name=$1 message=$2; shift 2
  if configure "$name" "$@"; then
    echo "not ok - $name: configure accepted $*"; failures=$((failures + 1))
  elif ! tr -s ' \n' ' ' <"$work/$name.log" | grep -qF -- "$message"; then  # CMake wraps its messages
    echo "not ok - $name: no \"$message\" in the message:"; sed 's/^/    /' "$work/$name.log" | tail -5
    failures=$((failures + 1))
  else
    echo "ok - $name"; passed=$((passed + 1))
  fi
}

expect_accepted() {  # expect_accepted NAME ARGS...
  local name=$1; shift
  if configure "$name" "$@"; then
    echo "ok - $name"; passed=$((passed + 1))
  else
    echo "not ok - $name: refused:"; sed 's/^/    /' "$work/$name.log" | tail -5; failures=$((failures + 1))
  fi
}

host_message="is not a plain lower-case DNS host name"
expect_refused quote-in-host "$host_message" "-DTW_SITE_HOST=evil.example'; alert(1); '"
expect_refused space-in-host "$host_message" "-DTW_SITE_HOST=tidewise.example connect-src *"
expect_refused upper-case-host "$host_message" -DTW_SITE_HOST=TideWise.example
expect_refused scheme-in-host "$host_message" -DTW_BACKEND_HOST=https://backend.example
expect_refused semicolon-in-host "$host_message" "-DTW_PAYMENT_API_HOST=api.example;script-src"
expect_refused trailing-dot "$host_message" -DTW_PAYMENT_CHECKOUT_HOST=checkout.example.
expect_refused bad-port "is not a TCP port number" -DTW_SITE_PORT=99999
expect_refused prefix-without-bar "must be plain ASCII" -DTW_DEVICE_HASH_PREFIX=tidewise-deviceid-v1-windows
expect_refused prefix-with-quote "must be plain ASCII" '-DTW_DEVICE_HASH_PREFIX=a"b|'
expect_refused key-not-base64 "is not standard Base64" '-DTW_UPDATE_PUBKEY=not base64!'
expect_refused key-not-a-key "is not a minisign public key" \
  "-DTW_UPDATE_PUBKEY=$(printf 'untrusted comment: x\nnot a key\n' | base64 -w0)"
expect_refused key-wrong-algorithm "is not a minisign public key" \
  "-DTW_UPDATE_PUBKEY=$(printf 'untrusted comment: x\n%s\n' "$(head -c 42 /dev/zero | base64 -w0)" | base64 -w0)"

# Keys made by the minisign tool pass, whatever length its comment line has.
for i in 1 2 3; do
  rm -f "$work/k.pub" "$work/k.key"
  minisign -G -W -p "$work/k.pub" -s "$work/k.key" >/dev/null
  expect_accepted "minisign-key-$i" "-DTW_UPDATE_PUBKEY=$(base64 -w0 "$work/k.pub")"
done
expect_accepted defaults

# Only Windows builds update themselves; a Linux build turns the check on only
# as a test build against a fake service.
expect_refused self-update-on-linux "only Windows builds update themselves" -DTW_PACKAGE_MANAGER_UPDATES=OFF
printf -- '-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n' >"$work/cert.pem"
expect_accepted self-update-in-a-test-build -DTW_PACKAGE_MANAGER_UPDATES=OFF "-DTW_TEST_TLS_CERT=$work/cert.pem"

# The Debian package's APT repository: an https address, and one public key.
gpg_home="$work/gnupg"
mkdir -m 700 "$gpg_home"
for name in first second; do
  gpg --homedir "$gpg_home" --batch --quiet --passphrase '' --quick-gen-key "$name <$name@tidewise.example>" \
    ed25519 sign never 2>/dev/null
done
gpg --homedir "$gpg_home" --batch --armor --export first@tidewise.example >"$work/one.asc"
gpg --homedir "$gpg_home" --batch --export first@tidewise.example >"$work/one.gpg"
gpg --homedir "$gpg_home" --batch --armor --export >"$work/two.asc"
gpg --homedir "$gpg_home" --batch --pinentry-mode loopback --passphrase '' --armor \
  --export-secret-keys first@tidewise.example >"$work/secret.asc"
gpgconf --homedir "$gpg_home" --kill all 2>/dev/null || true
package=(-DTW_BUILD_CLIENT=ON)
url_message="must be a plain https address"
expect_refused apt-url-http "$url_message" "${package[@]}" -DTW_APT_REPOSITORY_URL=http://tidewise.example/apt
expect_refused apt-url-quote "$url_message" "${package[@]}" '-DTW_APT_REPOSITORY_URL=https://tidewise.example/a"b'
expect_refused apt-url-space "$url_message" "${package[@]}" '-DTW_APT_REPOSITORY_URL=https://tidewise.example/a b'
key_message="must hold exactly one OpenPGP public key and nothing secret"
expect_refused apt-key-secret "$key_message" "${package[@]}" "-DTW_APT_REPOSITORY_KEY=$work/secret.asc"
expect_refused apt-key-two "$key_message" "${package[@]}" "-DTW_APT_REPOSITORY_KEY=$work/two.asc"
expect_refused apt-key-none "$key_message" "${package[@]}" "-DTW_APT_REPOSITORY_KEY=$work/cert.pem"
expect_accepted apt-key-armoured "${package[@]}" "-DTW_APT_REPOSITORY_KEY=$work/one.asc"
expect_accepted apt-key-binary "${package[@]}" "-DTW_APT_REPOSITORY_KEY=$work/one.gpg" \
  -DTW_APT_REPOSITORY_URL=https://packages.tidewise.example:8443/apt/

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
