// A ship's networks for the end-to-end tests, made of real network
// namespaces. The test process itself stands in a fresh namespace, the
// "shore" (tests/e2e/on-shore.sh, or `unshare -n`), where the fake service
// listens on loopback as in every other suite. Each ship is a second
// namespace joined to the shore by a veth pair (shore 10.213.N.1/30, ship
// 10.213.N.2/30, the ship's end named eth0). In the ship, "localhost" is the
// ship's own loopback, so a direct connection to the site does not reach the
// service:
//   refused   nothing listens there: connects fail at once
//   dropped   an nftables rule drops what arrives there for the site's ports:
//             handshakes hang, as on a satellite link that went down
//   open      a relay on the ship's loopback carries each connection, byte
//             for byte, to the service on the shore: a link that works
// What reaches the service besides: a real proxy (tinyproxy) on the shore's
// address (startProxy), and in front of it all a crew-internet sign-in portal
// (startPortal). With `defaultRoute` the ship sends everything else to the
// shore, which forwards nothing (a firewall that lets only the proxy out);
// without it the ship reaches the shore's address and nothing else (a
// proxy-only network).
//
// Needs root. Every namespace, link, process and file made here is removed by
// close(), and by an exit hook when a test ends without it.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { once } from 'node:events';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { artifactPath } from './harness.mjs';
import { joinSockets } from './tcp-join.mjs';

export const SITE_HTTPS_PORT = Number(process.env.TW_SITE_PORT || 47443);
// The test build's plain-HTTP port of the site.
export const SITE_HTTP_PORT = 47080;
export const PROXY_PORT = 3128;
export const PORTAL_PAGE_PORT = 47880;
// The sign-in page's background: one colour over the whole window.
export const PORTAL_PAGE_COLOUR = 'F0C020';
// An address no namespace here holds: with a default route the ship's
// packets to it go to the shore and are lost there; without one, it is
// unreachable at once.
export const NOWHERE_ADDRESS = '10.213.250.1';

const DIRECT_MODES = ['refused', 'dropped', 'open'];
const MAX_SHIPS = 64;
const STATION = path.join(path.dirname(new URL(import.meta.url).pathname), 'ship-station.mjs');
const NETNS_DIR = '/run/netns';
const SHIP_NAME = /^tw-ship-(\d+)-\d+$/;
const SHORE_LINK = /^tw-shore\d+$/;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs a program to its end (at most `timeout` ms, then SIGKILL); resolves to
// { code, signal, stdout, stderr, ms, timedOut } whatever its exit status.
export function runProgram(command, args = [], { timeout = 20000, input, env } = {}) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], env: env ?? process.env });
    let stdout = '';
    let stderr = '';
    let timedOut = false;
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.stdin.on('error', () => {});
    child.stdin.end(input ?? '');
    const timer = setTimeout(() => { timedOut = true; child.kill('SIGKILL'); }, timeout);
    child.on('error', (error) => { stderr += String(error); });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr, ms: Date.now() - started, timedOut });
    });
  });
}

async function must(command, args, options) {
  const result = await runProgram(command, args, { timeout: 10000, ...options });
  if (result.code !== 0) {
    throw new Error(`${command} ${args.join(' ')}: ${result.timedOut ? 'timed out' : `status ${result.code}`}\n${result.stderr}`);
  }
  return result;
}

function interfaceNames(ipLinkOutput) {
  return ipLinkOutput.split('\n').filter(Boolean).map((line) => line.split(':')[1].trim().split('@')[0]);
}

// Makes sure this process stands in a namespace of its own with nothing to
// forward to: its only interfaces are loopback and the shore ends of ships
// made here. Refuses to go on anywhere else (the machine's own namespace
// among them), brings loopback up and turns forwarding off.
export async function prepareShore() {
  const { stdout } = await must('ip', ['-o', 'link', 'show']);
  const foreign = interfaceNames(stdout).filter((name) => name !== 'lo' && !SHORE_LINK.test(name));
  if (foreign.length > 0) {
    throw new Error(`this network namespace has ${foreign.join(', ')}: run the ship's-network tests in a fresh one `
      + '(tests/e2e/on-shore.sh COMMAND, or unshare -n)');
  }
  await must('ip', ['link', 'set', 'lo', 'up']);
  for (const file of ['/proc/sys/net/ipv4/ip_forward', '/proc/sys/net/ipv6/conf/all/forwarding']) {
    try { writeFileSync(file, '0'); } catch { /* no such setting here: nothing forwards either */ }
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

function namespacePidsSync(name) {
  try {
    return execFileSync('ip', ['netns', 'pids', name], { encoding: 'utf8', timeout: 5000, stdio: ['ignore', 'pipe', 'ignore'] })
      .split('\n').filter(Boolean).map(Number).filter((pid) => pid !== process.pid);
  } catch {
    return [];
  }
}

function removeNamespaceSync(name, shoreLink) {
  for (let round = 0; round < 20; round++) {
    const pids = namespacePidsSync(name);
    if (pids.length === 0) break;
    for (const pid of pids) { try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ } }
    execFileSync('sleep', ['0.1']);
  }
  const quiet = { timeout: 5000, stdio: 'ignore' };
  if (shoreLink) { try { execFileSync('ip', ['link', 'del', shoreLink], quiet); } catch { /* went with the ship */ } }
  try { execFileSync('ip', ['netns', 'del', name], quiet); } catch { /* already removed */ }
}

// Ships left behind by a test process that was killed before it could close them.
function removeStaleShips() {
  if (!existsSync(NETNS_DIR)) return;
  for (const name of readdirSync(NETNS_DIR)) {
    const owner = SHIP_NAME.exec(name);
    if (owner && Number(owner[1]) !== process.pid && !alive(Number(owner[1]))) removeNamespaceSync(name);
  }
}

const openShips = new Set();
let exitHooked = false;
let shipCount = 0;

function hookExit() {
  if (exitHooked) return;
  exitHooked = true;
  const closeAllSync = () => { for (const ship of [...openShips]) ship.closeSync(); };
  process.on('exit', closeAllSync);
  for (const [signal, status] of [['SIGTERM', 143], ['SIGINT', 130], ['SIGHUP', 129]]) {
    process.once(signal, () => { closeAllSync(); process.exit(status); });
  }
}

function gvariantString(text) {
  return `'${String(text).replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;
}

// A child process that ends with this one: the kernel sends it SIGKILL when
// the test process dies, however it dies.
function spawnTied(command, args, options) {
  return spawn('setpriv', ['--pdeathsig', 'KILL', '--', command, ...args], options);
}

async function endProcess(child, graceMs = 2000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  await exited;
  clearTimeout(timer);
}

class Ship {
  #station = null;        // { child, key, owner } standing on the ship's loopback
  #shoreRelays = [];      // servers on the shore's address leading to its loopback
  #shoreSockets = new Set();
  #interceptor = null;    // the portal in front of the site, when there is one
  #dropping = false;
  #queue = Promise.resolve();
  #attached = new Set();  // proxies and portals ended with the ship
  #closed = false;

  constructor(n, { direct, defaultRoute, sitePorts }) {
    this.name = `tw-ship-${process.pid}-${n}`;
    this.shoreAddress = `10.213.${n}.1`;
    this.shipAddress = `10.213.${n}.2`;
    this.shoreLink = `tw-shore${n}`;
    this.shipLink = 'eth0';
    this.sitePorts = [...sitePorts];
    this.direct = direct;
    this.defaultRoute = defaultRoute;
    this.work = mkdtempSync(path.join(tmpdir(), `${this.name}-`));
    this.events = [];       // what stood on the ship's loopback reported, with `time`
  }

  async create() {
    await must('ip', ['netns', 'add', this.name]);
    openShips.add(this);
    await must('ip', ['link', 'add', 'name', this.shoreLink, 'type', 'veth', 'peer', 'name', this.shipLink, 'netns', this.name]);
    await must('ip', ['addr', 'add', `${this.shoreAddress}/30`, 'dev', this.shoreLink]);
    await must('ip', ['link', 'set', this.shoreLink, 'up']);
    await must('ip', ['-n', this.name, 'link', 'set', 'lo', 'up']);
    await must('ip', ['-n', this.name, 'addr', 'add', `${this.shipAddress}/30`, 'dev', this.shipLink]);
    await must('ip', ['-n', this.name, 'link', 'set', this.shipLink, 'up']);
    if (this.defaultRoute) await must('ip', ['-n', this.name, 'route', 'add', 'default', 'via', this.shoreAddress]);
    await this.#serialised(() => this.#apply());
  }

  // `command args` inside the ship, for child_process.spawn:
  //   spawn(...ship.spawnArgs('curl', ['-sS', url]), options)
  // (`ip netns exec` runs the command in place: its pid is the child's.)
  spawnArgs(command, args = []) {
    return ['ip', ['netns', 'exec', this.name, command, ...args]];
  }

  spawn(command, args = [], options = {}) {
    return spawn(...this.spawnArgs(command, args), options);
  }

  // Runs a program inside the ship to its end (bounded by `timeout`, 20 s by
  // default); resolves to { code, signal, stdout, stderr, ms, timedOut }.
  exec(command, args = [], options = {}) {
    return runProgram(...this.spawnArgs(command, args), options);
  }

  // What a direct connection to the site meets: 'refused', 'dropped' or 'open'
  // (a sign-in portal, while it stands, comes first).
  setDirect(mode) {
    if (!DIRECT_MODES.includes(mode)) throw new Error(`direct must be one of ${DIRECT_MODES.join(', ')}`);
    return this.#serialised(async () => {
      this.direct = mode;
      await this.#apply();
    });
  }

  // A default route via the shore (which forwards nothing), or none.
  setDefaultRoute(on) {
    return this.#serialised(async () => {
      if (on) await must('ip', ['-n', this.name, 'route', 'replace', 'default', 'via', this.shoreAddress]);
      else if (this.defaultRoute) await must('ip', ['-n', this.name, 'route', 'del', 'default']);
      this.defaultRoute = on;
    });
  }

  // The ship's own view of what is in the way of the site: for the portal.
  _intercept(owner, stationConfig) {
    return this.#serialised(async () => {
      this.#interceptor = { owner, stationConfig };
      await this.#apply();
    });
  }

  _release(owner, direct) {
    return this.#serialised(async () => {
      if (this.#interceptor?.owner === owner) this.#interceptor = null;
      if (direct) this.direct = direct;
      await this.#apply();
    });
  }

  _attach(thing) { this.#attached.add(thing); }
  _detach(thing) { this.#attached.delete(thing); }

  #serialised(step) {
    const next = this.#queue.then(() => {
      if (this.#closed) throw new Error(`ship ${this.name} is closed`);
      return step();
    });
    this.#queue = next.catch(() => {});
    return next;
  }

  async #apply() {
    const state = this.#interceptor ? 'portal' : this.direct;
    await this.#setDropping(state === 'dropped');
    let wanted = null;
    if (state === 'portal') wanted = { owner: this.#interceptor.owner, config: this.#interceptor.stationConfig };
    if (state === 'open') {
      wanted = {
        owner: this,
        config: { mode: 'relay', routes: this.sitePorts.map((port) => ({ port, host: this.shoreAddress, to: port })) },
      };
      await this.#startShoreRelays();
    }
    const key = wanted ? JSON.stringify(wanted.config) : null;
    if (this.#station?.key !== key || (wanted && this.#station?.owner !== wanted.owner)) {
      await this.#stopStation();
      if (wanted) await this.#startStation(wanted.owner, wanted.config, key);
    }
    if (state !== 'open') await this.#stopShoreRelays();
  }

  async #setDropping(on) {
    if (on === this.#dropping) return;
    const reset = 'add table inet tw_ship\ndelete table inet tw_ship\n';
    const rules = on
      ? `table inet tw_ship {
  chain input {
    type filter hook input priority filter; policy accept;
    iif "lo" tcp dport { ${this.sitePorts.join(', ')} } drop
  }
}
`
      : '';
    const result = await this.exec('nft', ['-f', '-'], { input: reset + rules, timeout: 10000 });
    if (result.code !== 0) throw new Error(`nft in ${this.name}: ${result.stderr}`);
    this.#dropping = on;
  }

  async #startStation(owner, config, key) {
    const child = spawn('ip', ['netns', 'exec', this.name, 'setpriv', '--pdeathsig', 'KILL', '--',
      process.execPath, STATION, JSON.stringify(config)], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.#station = { child, key, owner };
    let stderr = '';
    let partial = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.stdin.on('error', () => {});
    const ready = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the ship's station did not start in 10 s\n${stderr}`)), 10000);
      child.stdout.on('data', (d) => {
        const lines = (partial + d).split('\n');
        partial = lines.pop();
        for (const line of lines) {
          let event;
          try { event = JSON.parse(line); } catch { continue; }
          if (event.event === 'ready') { clearTimeout(timer); resolve(); continue; }
          if (event.event === 'error') {
            clearTimeout(timer);
            reject(new Error(`the ship's station: ${event.message}`));
            continue;
          }
          this.events.push(event);
          owner.onStationEvent?.(event);
        }
      });
      child.on('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`the ship's station ended (${code ?? signal})\n${stderr}`));
      });
    });
    try {
      await ready;
    } catch (error) {
      await this.#stopStation();
      throw error;
    }
  }

  async #stopStation() {
    const station = this.#station;
    this.#station = null;
    if (!station) return;
    const { child } = station;
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = once(child, 'exit');
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 2000);
    await exited;
    clearTimeout(timer);
  }

  // The shore's half of an open link: the ship's relay arrives on the shore's
  // address and goes on to the shore's loopback, where the service listens.
  async #startShoreRelays() {
    if (this.#shoreRelays.length > 0) return;
    for (const port of this.sitePorts) {
      const server = net.createServer((inbound) => {
        const outbound = net.connect({ host: '127.0.0.1', port });
        for (const s of [inbound, outbound]) {
          this.#shoreSockets.add(s);
          s.on('close', () => this.#shoreSockets.delete(s));
        }
        joinSockets(inbound, outbound);
      });
      server.listen(port, this.shoreAddress);
      await once(server, 'listening');
      this.#shoreRelays.push(server);
    }
  }

  async #stopShoreRelays() {
    const closed = this.#shoreRelays.map((s) => new Promise((r) => s.close(r)));
    this.#shoreRelays = [];
    for (const s of this.#shoreSockets) s.destroy();
    await Promise.all(closed);
  }

  // Ends everything of the ship: its proxies and portals, what stands on its
  // loopback, every process inside it (a client started there included), the
  // veth pair and the namespace.
  async close() {
    if (this.#closed) return;
    await this.#queue;
    for (const thing of [...this.#attached]) await thing.close().catch(() => {});
    this.#closed = true;
    await this.#stopStation();
    await this.#stopShoreRelays();
    for (let round = 0; round < 20; round++) {
      const pids = (await runProgram('ip', ['netns', 'pids', this.name], { timeout: 5000 })).stdout
        .split('\n').filter(Boolean).map(Number).filter((pid) => pid !== process.pid);
      if (pids.length === 0) break;
      for (const pid of pids) { try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ } }
      await sleep(100);
    }
    await runProgram('ip', ['link', 'del', this.shoreLink], { timeout: 5000 });
    await must('ip', ['netns', 'del', this.name]);
    openShips.delete(this);
    rmSync(this.work, { recursive: true, force: true });
  }

  // The same from the exit hook, where nothing asynchronous runs any more.
  closeSync() {
    this.#closed = true;
    for (const thing of this.#attached) thing.closeSync?.();
    try { this.#station?.child.kill('SIGKILL'); } catch { /* already gone */ }
    removeNamespaceSync(this.name, this.shoreLink);
    openShips.delete(this);
    rmSync(this.work, { recursive: true, force: true });
  }
}

// Makes a ship (see the top of this file):
//   direct        'refused' (default), 'dropped' or 'open'
//   defaultRoute  true (default): everything else goes to the shore and is lost
//                 there; false: the ship reaches the shore's address alone
//   sitePorts     the site's ports on the ship's loopback: dropped, or relayed
//                 to the shore's (default: the HTTPS and the plain-HTTP port)
// Resolves to the ship: { name, shoreAddress, shipAddress, shoreLink,
// shipLink, sitePorts, direct, defaultRoute, events, spawnArgs(), spawn(),
// exec(), setDirect(), setDefaultRoute(), close() }.
export async function makeShip({ direct = 'refused', defaultRoute = true, sitePorts = [SITE_HTTPS_PORT, SITE_HTTP_PORT] } = {}) {
  if (!DIRECT_MODES.includes(direct)) throw new Error(`direct must be one of ${DIRECT_MODES.join(', ')}`);
  await prepareShore();
  removeStaleShips();
  if (shipCount >= MAX_SHIPS) throw new Error(`at most ${MAX_SHIPS} ships per test process`);
  hookExit();
  const ship = new Ship(shipCount++, { direct, defaultRoute, sitePorts });
  try {
    await ship.create();
  } catch (error) {
    ship.closeSync();
    throw error;
  }
  return ship;
}

// A real proxy on the shore, tinyproxy, listening on the shore's address:
// it takes requests from the ship's address (and `allow`), tunnels CONNECT to
// the site's ports only (`connectPorts`; tinyproxy itself refuses no target
// host, loopback included) and resolves "localhost" on the shore, where the
// service listens. Its log is kept in the test artifacts. Resolves to
//   { url, host, port, pid, logFile, log(), requests(), stop(), close() }
// where requests() lists the request lines the proxy received, in order
// (e.g. "CONNECT localhost:47443 HTTP/1.1").
export async function startProxy(ship, { port = PROXY_PORT, connectPorts = ship.sitePorts, allow = [], logFile } = {}) {
  const conf = path.join(ship.work, `tinyproxy-${port}.conf`);
  const log = logFile ?? artifactPath(path.join('ship-network', `${ship.name}-proxy-${port}.log`));
  mkdirSync(path.dirname(log), { recursive: true });
  rmSync(log, { force: true });
  writeFileSync(conf, [
    `Port ${port}`,
    `Listen ${ship.shoreAddress}`,
    'Timeout 120',
    `LogFile "${log}"`,
    'LogLevel Info',
    'MaxClients 64',
    ...[ship.shipAddress, ...allow].map((a) => `Allow ${a}`),
    ...connectPorts.map((p) => `ConnectPort ${p}`),
    '',
  ].join('\n'));
  const child = spawnTied('tinyproxy', ['-d', '-c', conf], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const readLog = () => (existsSync(log) ? readFileSync(log, 'utf8') : '');
  const deadline = Date.now() + 10000;
  while (!/Accepting connections/.test(readLog())) {
    if (child.exitCode !== null || child.signalCode !== null || Date.now() > deadline) {
      await endProcess(child, 100);
      throw new Error(`tinyproxy did not start on ${ship.shoreAddress}:${port}\n${stderr}\n${readLog()}`);
    }
    await sleep(50);
  }
  const proxy = {
    url: `http://${ship.shoreAddress}:${port}`,
    host: ship.shoreAddress,
    port,
    pid: child.pid,
    logFile: log,
    log: readLog,
    requests: () => [...readLog().matchAll(/Request \(file descriptor \d+\): (.*)$/gm)].map((m) => m[1]),
    async stop() {
      await endProcess(child);
      ship._detach(proxy);
    },
    close() { return proxy.stop(); },
    closeSync() { try { child.kill('SIGKILL'); } catch { /* already gone */ } },
  };
  ship._attach(proxy);
  return proxy;
}

function signInPage(next) {
  const escaped = next.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>Crew internet: sign in</title></head>
<body style="margin:0;background:#${PORTAL_PAGE_COLOUR}">
<form method="post" action="/login" style="margin:0">
<input type="hidden" name="continue" value="${escaped}">
<button id="sign-in" type="submit"
 style="position:fixed;inset:0;width:100%;height:100%;border:0;background:#${PORTAL_PAGE_COLOUR};font-size:32px">
Crew internet: sign in</button>
</form></body></html>`;
}

// A crew-internet sign-in portal in front of the ship's site:
//   - on the ship's loopback, TLS on `httpsPort` with the portal's own
//     self-signed certificate for `certificateName` (made here; not the one
//     the test client trusts), and plain HTTP on `httpPort`; every request
//     that gets through is answered 302 to the sign-in page,
//     `<signInUrl>?continue=<the address asked for>`;
//   - the sign-in page on the shore, http://<shoreAddress>:<pagePort>/login:
//     one button over the whole page (PORTAL_PAGE_COLOUR) that posts the form;
//     the post signs the ship in (pass()) and answers 303 to the address the
//     ship first asked for.
// Resolves to
//   { signInUrl, certificate, requests, tlsFailures, pageRequests, signedIn,
//     stop(), pass(), close() }
// requests: what reached the portal on the ship ({ scheme, method, host, url, time });
// tlsFailures: handshakes the client gave up ({ message, time });
// pageRequests: what reached the sign-in page ({ method, url, time }).
// stop() takes the portal away from the ship's loopback: direct connections
// meet the ship's own `direct` again. pass() does the same and opens the link
// (the ship's `direct` becomes 'open'): the site is the real service.
// close() also ends the sign-in page (the ship's close() does all of it).
export async function startPortal(ship, {
  httpsPort = SITE_HTTPS_PORT, httpPort = SITE_HTTP_PORT, pagePort = PORTAL_PAGE_PORT, certificateName = 'localhost',
} = {}) {
  const dir = mkdtempSync(path.join(ship.work, 'portal-'));
  const certFile = path.join(dir, 'cert.pem');
  const keyFile = path.join(dir, 'key.pem');
  await must('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '30', '-subj', `/CN=${certificateName}`, '-addext', `subjectAltName=DNS:${certificateName}`,
    '-keyout', keyFile, '-out', certFile]);
  const signInUrl = `http://${ship.shoreAddress}:${pagePort}/login`;
  let intercepting = false;
  const portal = {
    signInUrl,
    certificate: readFileSync(certFile, 'utf8'),
    requests: [],
    tlsFailures: [],
    pageRequests: [],
    signedIn: false,
    onStationEvent(event) {
      if (event.event === 'request') portal.requests.push(event);
      if (event.event === 'tls-failure') portal.tlsFailures.push(event);
    },
    async stop() {
      if (!intercepting) return;
      intercepting = false;
      await ship._release(portal);
    },
    async pass() {
      intercepting = false;
      portal.signedIn = true;
      await ship._release(portal, 'open');
    },
    async close() {
      await portal.stop();
      await new Promise((r) => page.close(r));
      for (const s of pageSockets) s.destroy();
      ship._detach(portal);
    },
    closeSync() { for (const s of pageSockets) s.destroy(); page.close(); },
  };

  const pageSockets = new Set();
  const page = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', async () => {
      portal.pageRequests.push({ method: req.method, url: req.url, time: Date.now() });
      const url = new URL(req.url, signInUrl);
      if (url.pathname !== '/login') {
        res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      } else if (req.method === 'POST') {
        const next = new URLSearchParams(body).get('continue') ?? '';
        try {
          await portal.pass();
        } catch (error) {
          res.writeHead(500, { 'Content-Type': 'text/plain' }).end(String(error));
          return;
        }
        if (/^https?:\/\//.test(next)) res.writeHead(303, { Location: next, 'Cache-Control': 'no-store' }).end();
        else res.writeHead(200, { 'Content-Type': 'text/plain' }).end('signed in');
      } else {
        const next = url.searchParams.get('continue') ?? '';
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' }).end(signInPage(next));
      }
    });
  });
  page.on('connection', (s) => { pageSockets.add(s); s.on('close', () => pageSockets.delete(s)); });
  page.listen(pagePort, ship.shoreAddress);
  await once(page, 'listening');
  ship._attach(portal);
  try {
    await ship._intercept(portal, {
      mode: 'portal', httpsPort, httpPort, signIn: signInUrl,
      cert: portal.certificate, key: readFileSync(keyFile, 'utf8'),
    });
    intercepting = true;
  } catch (error) {
    await portal.close();
    throw error;
  }
  return portal;
}

// The environment that points GLib's default proxy resolver (and libcurl) at
// `proxyUrl` through the environment variables: libproxy reads them when the
// desktop is not GNOME. It bypasses nothing by itself, "localhost" included;
// no_proxy stays unset.
export function environmentProxy(proxyUrl) {
  return { https_proxy: proxyUrl, http_proxy: proxyUrl };
}

// The desktop's proxy settings, as GNOME keeps them (org.gnome.system.proxy,
// mode manual, one proxy for HTTPS and HTTP), written where GLib's keyfile
// settings back end reads them under the client's private configuration
// folder (startClient's XDG_CONFIG_HOME is `<home>/config`). `ignoreHosts`
// defaults to none: GNOME's own default bypasses localhost and loopback,
// which is where the test site is. Returns the environment the client needs
// to use them without a session bus: the keyfile back end, and a GNOME
// desktop so that GLib picks the GNOME proxy resolver.
export function desktopProxySettings({ home, proxyUrl, configHome = path.join(home, 'config'), ignoreHosts = [] }) {
  const { hostname, port } = new URL(proxyUrl);
  const file = path.join(configHome, 'glib-2.0', 'settings', 'keyfile');
  mkdirSync(path.dirname(file), { recursive: true });
  const hosts = ignoreHosts.length === 0 ? '@as []' : `[${ignoreHosts.map(gvariantString).join(', ')}]`;
  writeFileSync(file, [
    '[system/proxy]', "mode='manual'", `ignore-hosts=${hosts}`, '',
    '[system/proxy/https]', `host=${gvariantString(hostname)}`, `port=${Number(port || 80)}`, '',
    '[system/proxy/http]', `host=${gvariantString(hostname)}`, `port=${Number(port || 80)}`, '',
  ].join('\n'));
  return { GSETTINGS_BACKEND: 'keyfile', XDG_CURRENT_DESKTOP: 'GNOME' };
}
