# Shared by the package tests (sourced): the service site's host names on
# this machine's loopback, inside namespaces the test makes for itself.
#
# A test makes a CA and a certificate for the site's hosts (make_site_pki),
# then runs a part of itself with run_isolated: in a new network namespace
# (only its own loopback; nothing leaves it) and a new mount namespace in
# which the site's hosts resolve to 127.0.0.1 (/etc/hosts) and the system's CA
# bundle also holds the test CA. The machine's own files are not changed: the
# namespace sees copies, bound over them, and they go with it. What it binds
# over APT's folders (sources, lists, cache, keyrings) keeps apt inside the
# namespace away from the machine's own sources and lists.

fail() { echo "FAIL: $*" >&2; exit 1; }
# Where the package puts its APT source and the repository's key.
source_file=/etc/apt/sources.list.d/tide-wise.sources
keyring=/usr/share/keyrings/tide-wise-archive-keyring.gpg

# make_site_pki <folder> <host>...: ca.pem, and cert.pem with key.pem for the hosts.
make_site_pki() {
  local dir=$1 names=() host
  shift
  for host in "$@"; do names+=("DNS:$host"); done
  local san
  san=$(IFS=,; echo "${names[*]}")
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj "/CN=Package test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
    -keyout "$dir/key.pem" -out "$dir/cert.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$dir/cert.ext"
  openssl x509 -req -in "$dir/cert.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 30 \
    -extfile "$dir/cert.ext" -out "$dir/cert.pem" 2>/dev/null
  cat /etc/ssl/certs/ca-certificates.crt "$dir/ca.pem" >"$dir/ca-bundle.crt"
  # Both address families: the web view looks up each (an address missing from
  # /etc/hosts would go to the name server, which is nobody on this loopback).
  printf '127.0.0.1 localhost %s\n::1 localhost ip6-localhost %s\n' "$*" "$*" >"$dir/hosts"
  printf 'nameserver 127.0.0.1\n' >"$dir/resolv.conf"
}

# run_isolated <pki folder> <apt folder or -> <command>...: runs the command in
# new network and mount namespaces (root only), where the site's hosts are
# this loopback and names are looked up nowhere else. With an apt folder, APT's
# sources, lists, cache and keyrings are that folder's (made here; the
# keyrings start as a copy of the machine's).
run_isolated() {
  local pki=$1 apt=$2
  shift 2
  if [ "$apt" != - ]; then
    mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
    [ -d "$apt/keyrings" ] || cp -a /usr/share/keyrings "$apt/keyrings"
    : >"$apt/sources.list"
  fi
  unshare --net --mount --propagation private -- bash -c '
    set -e
    pki=$1 apt=$2
    shift 2
    ip link set lo up
    # A default route, so that programs that ask the system whether there is a
    # network (the web view does) find one: a veth pair whose two ends are both
    # in this namespace; nothing sent there reaches anything.
    ip link add tw-out type veth peer name tw-end
    ip link set tw-out up
    ip link set tw-end up
    ip route add default dev tw-out
    mount --bind "$pki/hosts" /etc/hosts
    mount --bind "$pki/resolv.conf" /etc/resolv.conf
    mount --bind "$pki/ca-bundle.crt" /etc/ssl/certs/ca-certificates.crt
    if [ "$apt" != - ]; then
      [ ! -e /etc/apt/sources.list ] || mount --bind "$apt/sources.list" /etc/apt/sources.list
      mount --bind "$apt/sources.list.d" /etc/apt/sources.list.d
      mount --bind "$apt/lists" /var/lib/apt/lists
      mount --bind "$apt/cache" /var/cache/apt
      mount --bind "$apt/keyrings" /usr/share/keyrings
    fi
    # Nothing goes through a proxy: the site is on this loopback.
    unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
    exec "$@"' _ "$pki" "$apt" "$@"
}

# start_site <pki folder> <request log> [<path prefix> <folder>]: the service
# on port $site_port (443 when unset) of the current network namespace's
# loopback (both families) (loopback_service.mjs);
# stop_site ends it. Sets site_pid.
start_site() {
  local pki=$1 log=$2
  shift 2
  local fifo
  fifo=$(mktemp -u "$pki/site.XXXXXX")
  mkfifo "$fifo"
  node "$(dirname "${BASH_SOURCE[0]}")/loopback_service.mjs" "$pki/cert.pem" "$pki/key.pem" "${site_port:-443}" "$log" "$@" \
    <"$fifo" >"$fifo.out" &
  site_pid=$!
  exec {site_input}>"$fifo"
  rm -f "$fifo"
  local _
  for _ in $(seq 100); do
    grep -q ready "$fifo.out" 2>/dev/null && return 0
    kill -0 "$site_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL: the loopback site did not start" >&2
  return 1
}
stop_site() {
  [ -n "${site_pid:-}" ] || return 0
  exec {site_input}>&-
  wait "$site_pid" 2>/dev/null || true
  site_pid=
}
