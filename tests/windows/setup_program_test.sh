#!/usr/bin/env bash
# The setup program under wine, in a new prefix of its own:
#   setup_program_test.sh <wine64> <wineserver64> <folder of the setup programs> <prefix>
#                         <folder of the product's pictures (icons/)> <makensis> [<test CA>]
#
# Authenticode: with a test CA (a build that signs, signed_setup_test.sh), every
# setup program in the folder and every file installed from it (the program,
# its DLL, the uninstaller) must pass osslsigncode verify against that CA,
# signed by the test publisher with SHA-256 and time-stamped; without one (a
# build that does not sign), none of them may carry a signature.
# 0. The setup program carries the product's look: its header and finish-page
#    pictures at 100 % and 200 % (and none of NSIS's stock pictures), the
#    branding line "Tide-Wise <version>" (not NSIS's own), and a version
#    resource naming the publisher, the product and the version.
# 1. Without the WebView2 runtime a silent install changes nothing (exit 3).
# 2. With it (per-user key), a silent install of 1.0.2 puts the program, the
#    loader DLL, the uninstaller, the Start-menu shortcut and the uninstall
#    entry in place.
# 3. The user removes the shortcut and has data in the profile; the stand-in
#    program runs; "/P /UPDATE /R /ARGS --x "a b"" of 1.0.3 waits for it to
#    end, installs, keeps the shortcut removed and the data, and starts the
#    program again with exactly "--x" and "a b".
# 4. A silent uninstall removes what was installed and keeps the data.
# 5. Installed again, a silent uninstall with /REMOVEDATA removes the data too.
set -euo pipefail
wine=$1 wineserver=$2 setups=$3 pictures=$5 makensis=$6 ca=${7:-}
export WINEPREFIX=$4 WINEDEBUG=-all
# No Mono or Gecko, and no menu entries on the Linux desktop for the shortcuts.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="

fail() { echo "FAIL: $*" >&2; exit 1; }
w() { "$wine" "$@" </dev/null 2>/dev/null; }
finish() { "$wineserver" -k >/dev/null 2>&1 || true; }
trap finish EXIT

# What a setup program's compressed data holds, decompressed: NSIS's first
# header ("\xEF\xBE\xAD\xDENullsoftInst", 4 bytes into it) is followed by one
# solid raw LZMA stream, 5 bytes of properties first. The stream has no end
# marker, so xz stops with an error after the last byte; what it wrote is kept.
setup_data() { # <setup program> <output file>
  local lzma
  lzma=$(perl -0777 -ne '
    my $at = index($_, "\xEF\xBE\xAD\xDENullsoftInst");
    die "no NSIS header\n" if $at < 4;
    my ($props, $dict) = unpack("C V", substr($_, $at - 4 + 28, 5));
    printf "%d %d lc=%d,lp=%d,pb=%d,dict=%d\n", $at - 4 + 28 + 5, $dict,
      $props % 9, int($props / 9) % 5, int($props / 45), $dict;' "$1") || fail "$1: not an NSIS setup program"
  read -r skip _ filter <<<"$lzma"
  tail -c +$((skip + 1)) "$1" | xz -dc --format=raw --lzma1="$filter" >"$2" 2>/dev/null || true
  [ -s "$2" ] || fail "$1: its data does not decompress"
}
# Which of the files are held byte for byte in <blob>: one name a line.
files_held() { # <blob> <file>...
  perl -0777 -e 'open my $b, "<:raw", shift or die; my $blob = <$b>;
    for my $f (@ARGV) { open my $h, "<:raw", $f or die "$f: $!"; my $d = <$h>; print "$f\n" if index($blob, $d) >= 0 }' "$@"
}
# Whether <file> holds the text in UTF-16LE (as NSIS's strings and version
# resources hold it), optionally as the value of a version-resource key
# (the key, its end, up to one padding character, the value, its end).
holds_utf16() { # <file> <text> [<key>]
  perl -0777 -e 'open my $h, "<:raw", $ARGV[0] or die; my $d = <$h>;
    my $u = sub { join "", map { $_ . "\0" } split //, shift };
    my $want = defined $ARGV[2] ? $u->($ARGV[2]) . "\0\0(?:\0\0)?" . quotemeta($u->($ARGV[1])) . "\0\0"
                                : quotemeta($u->($ARGV[1]));
    exit($d =~ /$want/ ? 0 : 1)' "$@"
}

# Size of a Windows file's certificate table: 0 when it carries no signature.
pe_signature_size() { # <file>
  perl -e 'open my $f, "<:raw", $ARGV[0] or die "$ARGV[0]: $!\n"; read $f, my $h, 4096;
    my $pe = unpack("V", substr($h, 60, 4)); my $optional = $pe + 24;
    my $directories = $optional + (unpack("v", substr($h, $optional, 2)) == 0x20b ? 112 : 96);
    print unpack("V", substr($h, $directories + 36, 4)), "\n"' "$1"
}
# The file is signed as the build signs (with a test CA), or not at all.
expect_authenticode() { # <file> <description>
  if [ -z "$ca" ]; then
    [ "$(pe_signature_size "$1")" = 0 ] || fail "$1 carries a signature, but this build signs nothing"
    return 0
  fi
  local out
  out=$(osslsigncode verify -CAfile "$ca" -TSA-CAfile "$ca" -in "$1" 2>&1) || fail "$1 does not verify: $out"
  for line in "Signature verification: ok" "Subject: /CN=Tide-Wise Test Publisher/O=Tide-Wise" \
              "Message digest algorithm  : SHA256" "Text description: $2" \
              "Timestamp Server Signature verification: ok"; do
    grep -qF -- "$line" <<<"$out" || fail "$1: osslsigncode verify does not report '$line':"$'\n'"$out"
  done
}

echo "0. the product's look"
nsis_dir=$("$makensis" -HDRINFO | tr ',' '\n' | sed -n 's/^NSISDIR=//p')
[ -d "$nsis_dir/Contrib/Graphics" ] || fail "NSIS's folder not found ('$nsis_dir')"
mkdir -p "$WINEPREFIX.look"
for version in 1.0.2 1.0.3; do
  setup="$setups/Tide-Wise_${version}_x64-setup.exe"
  blob="$WINEPREFIX.look/$version.data"
  setup_data "$setup" "$blob"
  ours=("$pictures"/setup-{wizard,header}{,@2x}.bmp)
  [ "$(files_held "$blob" "${ours[@]}")" = "$(printf '%s\n' "${ours[@]}")" ] ||
    fail "$setup lacks some of the product's pictures; holds: $(files_held "$blob" "${ours[@]}")"
  stock=$(files_held "$blob" "$nsis_dir"/Contrib/Graphics/{Wizard,Header}/*.bmp)
  [ -z "$stock" ] || fail "$setup carries NSIS's stock pictures: $stock"
  holds_utf16 "$blob" "Tide-Wise $version" || fail "$setup: no branding line 'Tide-Wise $version'"
  ! holds_utf16 "$blob" "Nullsoft Install System" || fail "$setup: NSIS's own branding line"
  for pair in "CompanyName=Tide-Wise" "ProductName=Tide-Wise" "ProductVersion=$version" "FileVersion=$version"; do
    holds_utf16 "$setup" "${pair#*=}" "${pair%%=*}" || fail "$setup: version resource lacks $pair"
  done
done
rm -rf "$WINEPREFIX.look"

echo "0. signatures of the setup programs ($([ -n "$ca" ] && echo "signed, checked against $ca" || echo unsigned))"
shopt -s nullglob
made=("$setups"/*-setup.exe)
shopt -u nullglob
[ ${#made[@]} -ge 2 ] || fail "expected the setup programs of 1.0.2 and 1.0.3 in $setups, found ${made[*]:-none}"
for setup in "${made[@]}"; do
  expect_authenticode "$setup" "Tide-Wise setup"
done
expect_installed_signatures() {
  expect_authenticode "$install_dir/tide-wise.exe" "Tide-Wise"
  expect_authenticode "$install_dir/WebView2Loader.dll" "Tide-Wise"
  expect_authenticode "$install_dir/uninstall.exe" "Tide-Wise uninstaller"
}

"$wineserver" -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
w wineboot --init >/dev/null || fail "wineboot --init"
w reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
"$wineserver" -w
# Background processes keep their output on /dev/null, away from CTest's pipe.
"$wineserver" -p >/dev/null 2>&1
w wineboot >/dev/null 2>&1

user_dir="$WINEPREFIX/drive_c/users/$(id -un)"
install_dir="$user_dir/AppData/Local/Programs/Tide-Wise"
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tide-Wise.lnk"
profile="$user_dir/AppData/Local/com.tidewise.app"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tide-Wise'
log="$WINEPREFIX/standin.log"
export TW_STANDIN_LOG="Z:$log"

installed_files() { (cd "$install_dir" 2>/dev/null && ls | sort | tr '\n' ' ') || true; }
uninstall_entry() { local out; out=$(w reg query "$uninstall_key") && printf '%s\n' "$out" | tr -d '\r' || true; }
entry_value() { uninstall_entry | awk -v name="$1" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'; }
run_setup() { # <expected exit status> <version> <arguments>...
  local expected=$1 version=$2 status=0
  shift 2
  # A setup program that would overwrite a running program stops at wine's
  # "cannot write" dialog: the time limit turns that into a failure.
  timeout 90 "$wine" "$setups/Tide-Wise_${version}_x64-setup.exe" "$@" </dev/null >/dev/null 2>&1 || status=$?
  [ "$status" = "$expected" ] || fail "setup $version $* exited $status, expected $expected"
}
expect_installed() { # <version>
  [ "$(installed_files)" = "WebView2Loader.dll tide-wise.exe uninstall.exe " ] ||
    fail "installed files: '$(installed_files)'"
  [ "$(entry_value DisplayName)" = "Tide-Wise" ] || fail "DisplayName: $(uninstall_entry)"
  [ "$(entry_value DisplayVersion)" = "$1" ] || fail "DisplayVersion: $(uninstall_entry)"
  [ "$(entry_value Publisher)" = "Tide-Wise" ] || fail "Publisher: $(uninstall_entry)"
  local windows_dir='C:\users\'"$(id -un)"'\AppData\Local\Programs\Tide-Wise'
  [ "$(entry_value DisplayIcon)" = "$windows_dir\\tide-wise.exe,0" ] || fail "DisplayIcon: $(uninstall_entry)"
  [ "$(entry_value UninstallString)" = "\"$windows_dir\\uninstall.exe\"" ] || fail "UninstallString: $(uninstall_entry)"
  local size
  size=$(entry_value EstimatedSize)
  [[ "$size" =~ ^0x[0-9a-f]+$ ]] && [ $((size)) -gt 0 ] || fail "EstimatedSize: $(uninstall_entry)"
}
expect_removed() {
  [ ! -e "$install_dir" ] || fail "install folder left: '$(installed_files)'"
  [ ! -e "$shortcut" ] || fail "shortcut left"
  [ -z "$(uninstall_entry)" ] || fail "uninstall entry left: $(uninstall_entry)"
}
uninstall() { # <arguments>...: the uninstaller runs on from a copy of itself; wait for it
  w "$install_dir/uninstall.exe" "$@" >/dev/null || fail "uninstall $*"
  for _ in $(seq 100); do
    [ -e "$install_dir" ] || [ -n "$(uninstall_entry)" ] || return 0
    sleep 0.2
  done
  fail "uninstall $* did not finish"
}
wait_for_lines() { # <count>
  for _ in $(seq 150); do
    [ -f "$log" ] && [ "$(wc -l < "$log")" -ge "$1" ] && return 0
    sleep 0.2
  done
  fail "stand-in log has $(cat "$log" 2>/dev/null | wc -l) lines, expected $1"
}

echo "1. no WebView2 runtime"
run_setup 3 1.0.2 /S
expect_removed

echo "2. silent install"
w reg add 'HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' \
  /v pv /d 120.0.2210.91 /f >/dev/null
run_setup 0 1.0.2 /S
expect_installed 1.0.2
expect_installed_signatures
[ -f "$shortcut" ] || fail "no Start-menu shortcut"

echo "3. passive update over the running program"
rm "$shortcut"
mkdir -p "$profile"
echo kept > "$profile/user-data"
rm -f "$log"
TW_STANDIN_HOLD_MS=6000 "$wine" "$install_dir/tide-wise.exe" </dev/null >/dev/null 2>&1 &
standin=$!
wait_for_lines 1
run_setup 0 1.0.3 /P /UPDATE /R /ARGS --x "a b" &
setup=$!
# While the program runs, the setup program waits and changes nothing.
sleep 2
[ "$(cat "$log")" = start ] || fail "the program ended early: $(cat -A "$log")"
kill -0 "$setup" 2>/dev/null || fail "the setup program did not wait for the running program"
[ "$(entry_value DisplayVersion)" = 1.0.2 ] || fail "updated while the program ran: $(uninstall_entry)"
wait "$setup" || fail "the update failed"
wait "$standin" || fail "the stand-in program failed"
wait_for_lines 3
expected=$'start\nend\nstart\t--x\ta b'
[ "$(cat "$log")" = "$expected" ] || fail "program runs: $(cat -A "$log")"
expect_installed 1.0.3
expect_installed_signatures
[ ! -e "$shortcut" ] || fail "the update made the removed shortcut again"
[ "$(cat "$profile/user-data")" = kept ] || fail "the update lost the user's data"

echo "4. silent uninstall keeps the user's data"
uninstall /S
expect_removed
[ -f "$profile/user-data" ] || fail "the uninstaller removed the user's data unasked"

echo "5. silent uninstall with /REMOVEDATA"
run_setup 0 1.0.2 /S
expect_installed 1.0.2
uninstall /S /REMOVEDATA
expect_removed
[ ! -e "$profile" ] || fail "the user's data is still there"

finish
rm -rf "$WINEPREFIX"
echo "setup program: all steps passed"
