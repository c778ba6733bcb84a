#!/usr/bin/env bash
# Whole runs of applying a 256 MiB release over HTTPS on loopback, as the
# client does it (update_apply_tool, the installer start recorded):
#  - the time from the last byte received to the installer start ("ED");
#  - the peak memory of the applying process beside the same tool idle;
#  - the bytes served in all when the download is cut once at 90 % and the
#    next start continues it.
#
#   tests/bench/update_apply_timing.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [RUNS]}
runs=${2:-3}
tool="$build/tests/bench/update_apply_tool"
[ -x "$tool" ] || { echo "build the update_apply_tool target first" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work="$build/tests/bench/update-apply"
rm -rf "$work/server" && mkdir -p "$work/server"
size=$((256 * 1024 * 1024))
file="$work/server/release.bin"
{ printf 'MZ'; head -c $((size - 2)) /dev/urandom; } > "$file"
minisign -G -W -f -p "$work/t.pub" -s "$work/t.key" > /dev/null
minisign -S -s "$work/t.key" -m "$file" -x "$work/ED.minisig" -t "version:1.0.3" > /dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" 2> /dev/null

# The test server keeps running while its standard input stays open.
rm -f "$work/in" && mkfifo "$work/in"
node "$source_dir/tests/support/https_server.mjs" "$work/server" "$work/cert.pem" "$work/key.pem" \
  < "$work/in" > "$work/port" &
server=$!
exec 3> "$work/in"
trap 'exec 3>&-; wait $server 2> /dev/null || true' EXIT
until [ -s "$work/port" ]; do sleep 0.1; done
url="https://127.0.0.1:$(head -1 "$work/port")/release.bin"
route() { printf '{"/release.bin": {"body_file": "release.bin", "etag": "\\"r1\\"", "ranges": true %s}}' "${1:-}" \
  > "$work/server/routes.json"; }

measure() {  # label, then the command
  local label=$1; shift
  /usr/bin/time -v "$@" > "$work/out.txt" 2> "$work/time.txt" || { cat "$work/out.txt" "$work/time.txt" >&2; return 1; }
  rss=$(grep 'Maximum resident set size' "$work/time.txt" | awk '{print $NF}')
  printf '%-22s peak RSS %7d KiB  %s\n' "$label" "$rss" "$(grep -h 'ms' "$work/out.txt" || true)"
}

route
measure "idle" "$tool" --idle
idle_rss=$rss
for i in $(seq "$runs"); do
  rm -rf "$work/run"
  measure "apply 256 MiB ED #$i" "$tool" "$url" "$work/ED.minisig" "$work/t.pub" "$work/cert.pem" "$work/run" 1.0.3
  echo "    above idle: $(( (rss - idle_rss) / 1024 )) MiB"
done

# Cut once at 90 %: the first start cannot continue (its own retry is cut
# before a byte), the next start continues from the partial file.
rm -rf "$work/run" "$work/server/requests.jsonl"
at=$((size * 9 / 10))
route ", \"cuts\": [$at, $at]"
"$tool" "$url" "$work/ED.minisig" "$work/t.pub" "$work/cert.pem" "$work/run" 1.0.3 > /dev/null 2>&1 || true
route
"$tool" "$url" "$work/ED.minisig" "$work/t.pub" "$work/cert.pem" "$work/run" 1.0.3 > /dev/null
served=$(node -e '
  const lines = require("fs").readFileSync(process.argv[1], "utf8").split("\n").filter(Boolean);
  console.log(lines.map(JSON.parse).reduce((n, r) => n + (r.served ? r.served.bytes : 0), 0));' "$work/server/requests.jsonl")
echo "cut once at 90 %, continued on the next start: $served bytes served for $size ($(node -e "console.log(($served / $size).toFixed(4))") x)"
rm -f "$file"
