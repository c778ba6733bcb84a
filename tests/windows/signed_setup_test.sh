#!/usr/bin/env bash
# A mingw build that Authenticode-signs its Windows files, and its setup
# programs under wine:
#   signed_setup_test.sh <source folder> <work folder> <wine64> <wineserver64> <makensis>
#
# 1. openssl makes a test CA, a code-signing certificate of a test publisher
#    (a PKCS#12 file with a password, the password in a file of its own) and a
#    time-stamp authority; the time-stamp server (openssl ts) listens on loopback.
# 2. The mingw build is configured with TW_CODE_SIGNING_CERT,
#    TW_CODE_SIGNING_PASSWORD_FILE and TW_TIMESTAMP_URL and makes the
#    stand-ins' setup programs (1.0.2, 1.0.3). The password is in no build
#    command, in none of the build's output and in no file of the build.
# 3. setup_program_test.sh runs on what it made, with the test CA: every setup
#    program, and the program, DLL and uninstaller each one installs, pass
#    osslsigncode verify (SHA-256, the test publisher, a time stamp of the test
#    authority), and the setup programs install, update over a running
#    program and uninstall under wine as the unsigned ones do. Against another
#    CA the same files do not verify.
# 4. A wrong password fails the build, names the file it could not sign and
#    leaves no setup program behind.
set -euo pipefail
src=$1 work=$2 wine=$3 wineserver=$4 makensis=$5
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
# Time stamps are asked of the server on loopback, never through a proxy.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

rm -rf "$work"
mkdir -p "$work/pki/tsa"
pki=$work/pki
server=
finish() {
  exec 3>&- 2>/dev/null || true
  [ -z "$server" ] || { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; } || true
}
trap finish EXIT

echo "1. test CA, publisher certificate and time-stamp authority"
quiet() { "$@" >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; fail "$*"; }; }
make_ca() { # <name> <common name>
  quiet openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$pki/$1.key" -out "$pki/$1.pem"
}
make_ca ca "Tide-Wise Test Root CA"
make_ca other-ca "Another Test Root CA"
issue() { # <name> <subject> <extended key usage>
  quiet openssl req -newkey rsa:2048 -nodes -subj "$2" -keyout "$pki/$1.key" -out "$pki/$1.csr"
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,%s\n' \
    "$3" >"$pki/$1.ext"
  quiet openssl x509 -req -in "$pki/$1.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 30 \
    -extfile "$pki/$1.ext" -out "$pki/$1.pem"
}
issue signer "/CN=Tide-Wise Test Publisher/O=Tide-Wise" codeSigning
issue tsa "/CN=Tide-Wise Test Time-Stamp Authority" timeStamping
# The password goes to files only (printf is the shell's own: no process
# shows it on its command line).
umask 077
password="test password $RANDOM$RANDOM$RANDOM"
printf '%s\n' "$password" >"$pki/password"
printf '%s\n' "not the $password" >"$pki/wrong-password"
umask 022
quiet openssl pkcs12 -export -inkey "$pki/signer.key" -in "$pki/signer.pem" -certfile "$pki/ca.pem" \
  -passout "file:$pki/password" -out "$pki/signer.p12"
rm "$pki/signer.key"
cp "$pki/tsa.pem" "$pki/tsa.key" "$pki/tsa/"
cp "$pki/ca.pem" "$pki/tsa/chain.pem"
echo 01 >"$pki/tsa/serial"
cat >"$pki/tsa/ts.cnf" <<'EOF'
[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = ./serial
signer_digest = sha256
default_policy = 1.3.6.1.4.1.57264.1.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
EOF

mkfifo "$work/server.in"
node "$here/timestamp_server.mjs" "$pki/tsa" <"$work/server.in" >"$work/server.port" &
server=$!
exec 3>"$work/server.in"
for _ in $(seq 100); do [ -s "$work/server.port" ] && break; sleep 0.1; done
port=$(head -n 1 "$work/server.port")
[ -n "$port" ] || fail "the time-stamp server did not start"

echo "2. the mingw build with a code-signing certificate"
build=$work/build
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_CODE_SIGNING_CERT="$pki/signer.p12" \
  -DTW_CODE_SIGNING_PASSWORD_FILE="$pki/password" -DTW_TIMESTAMP_URL="http://127.0.0.1:$port/" \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
grep -q "Code signing: on, with $pki/signer.p12 (.*osslsigncode), time-stamped by http://127.0.0.1:$port/" \
  "$work/configure.log" || fail "configure does not say that it signs: $(grep 'Code signing' "$work/configure.log")"
targets=(setup_standin_1_0_2 setup_standin_1_0_3)
cmake --build "$build" -j 2 --verbose --target "${targets[@]}" >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; fail "build"; }
signed_count=$(grep -c "Authenticode-signed (SHA-256, time-stamped)" "$work/build.log" || true)
# Per setup program: the program file, the DLL, the uninstaller, the setup program.
[ "$signed_count" = 8 ] || fail "the build reports $signed_count signed files, expected 8"
[ "$(cat "$pki/tsa/requests" 2>/dev/null)" = 8 ] ||
  fail "the time-stamp server answered $(cat "$pki/tsa/requests" 2>/dev/null || echo no) requests, expected 8"
! grep -q "not Authenticode-signed" "$work/build.log" || fail "the signing build says it does not sign"
leaks=$(grep -rlaF -- "$password" "$build" "$work/configure.log" "$work/build.log" || true)
[ -z "$leaks" ] || fail "the password is written in: $leaks"

echo "3. the signed setup programs under wine"
setups=$build/tests/windows/setup
"$here/setup_program_test.sh" "$wine" "$wineserver" "$setups" "$work/prefix" "$src/icons" "$makensis" "$pki/ca.pem"
for setup in "$setups"/*-setup.exe; do
  if osslsigncode verify -CAfile "$pki/other-ca.pem" -TSA-CAfile "$pki/other-ca.pem" -in "$setup" \
    >"$work/other.log" 2>&1; then
    fail "$setup verifies against a CA that did not sign it"
  fi
done

echo "4. a wrong password fails the build"
rm -f "$setups"/*-setup.exe
cmake -S "$src" -B "$build" -DTW_CODE_SIGNING_PASSWORD_FILE="$pki/wrong-password" >"$work/configure-wrong.log" 2>&1 ||
  { cat "$work/configure-wrong.log"; fail "configure with another password file"; }
if cmake --build "$build" -j 2 --target setup_standin_1_0_2 >"$work/build-wrong.log" 2>&1; then
  fail "the build signed with a wrong password"
fi
# CMake folds its messages; joined again before they are searched.
tr -s ' \n' ' ' <"$work/build-wrong.log" | grep -q "osslsigncode could not sign [^ ]*program_standin.exe .*Wrong password" ||
  { tail -n 20 "$work/build-wrong.log"; fail "the failed build does not say which file it could not sign"; }
! grep -qaF -- "$password" "$work/build-wrong.log" || fail "the failed build shows the password"
[ ! -e "$setups/Tide-Wise_1.0.2_x64-setup.exe" ] || fail "a setup program was left by the failed build"

finish
rm -rf "$work"
echo "signed setup program: all steps passed"
