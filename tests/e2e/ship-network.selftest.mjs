// The ship's networks themselves (ship-network.mjs), seen with curl from
// inside a ship: what a direct connection meets, the proxy, a network with
// the proxy alone, the sign-in portal, and that a ship leaves nothing behind.
// Runs in a shore of its own: tests/e2e/on-shore.sh node --test ship-network.selftest.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { once } from 'node:events';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { FakeService } from './fake-service.mjs';
import { startXvfb, withTimeout } from './harness.mjs';
import {
  NOWHERE_ADDRESS, PORTAL_PAGE_PORT, SITE_HTTP_PORT, SITE_HTTPS_PORT,
  desktopProxySettings, environmentProxy, makeShip, prepareShore, runProgram, startPortal, startProxy,
} from './ship-network.mjs';

// Every test is bounded; a hang fails it.
const LIMIT = { timeout: 60000 };
const SITE = `https://localhost:${SITE_HTTPS_PORT}`;
const PLAIN_SITE = `http://localhost:${SITE_HTTP_PORT}`;
let work;
let certFile;
let service;

before(async () => {
  await prepareShore();
  work = mkdtempSync(path.join(tmpdir(), 'tw-ship-selftest-'));
  // The end-to-end build's certificate when there is one; else one of our own.
  const assets = process.env.TW_E2E_ASSETS;
  let keyFile;
  if (assets && existsSync(path.join(assets, 'cert.pem'))) {
    certFile = path.join(assets, 'cert.pem');
    keyFile = path.join(assets, 'key.pem');
  } else {
    certFile = path.join(work, 'cert.pem');
    keyFile = path.join(work, 'key.pem');
    const made = await runProgram('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
      '-nodes', '-days', '30', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1',
      '-keyout', keyFile, '-out', certFile]);
    assert.equal(made.code, 0, made.stderr);
  }
  service = new FakeService({ port: SITE_HTTPS_PORT, certFile, keyFile });
  await service.start();
  await service.startPlain(SITE_HTTP_PORT);
});

after(async () => {
  await service?.stopPlain();
  await service?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// curl inside the ship; `-w` reports the status and the redirect.
async function curl(ship, args, timeout = 15000) {
  const result = await ship.exec('curl', ['-sS', '-o', '/dev/null', '-w', '%{http_code} %{redirect_url}', ...args], { timeout });
  const [status, location = ''] = result.stdout.split(' ');
  return { ...result, status: Number(status), location };
}

// A test with a ship of its own, closed whatever happens.
function shipTest(name, options, body) {
  test(name, LIMIT, () => withShip(options, body));
}

async function withShip(options, body) {
  const ship = await makeShip(options);
  try {
    await body(ship);
  } finally {
    await ship.close();
  }
}

shipTest('refused: a direct connect to the site fails at once', { direct: 'refused' }, async (ship) => {
  for (const url of [`${SITE}/app/`, `${PLAIN_SITE}/app/`]) {
    const r = await curl(ship, ['--cacert', certFile, '--connect-timeout', '3', url]);
    assert.equal(r.code, 7, `${url}: ${r.stderr}`);
    assert.ok(r.ms < 1000, `${url} failed after ${r.ms} ms`);
  }
  assert.equal(service.requests.length, 0);
});

shipTest('dropped: handshakes with the site hang until the caller gives up', { direct: 'dropped' }, async (ship) => {
  const https = await curl(ship, ['--cacert', certFile, '--connect-timeout', '3', `${SITE}/app/`]);
  assert.equal(https.code, 28, https.stderr);
  assert.ok(https.ms >= 2900 && https.ms < 6000, `gave up after ${https.ms} ms`);
  const plain = await curl(ship, ['--connect-timeout', '1', `${PLAIN_SITE}/app/`]);
  assert.equal(plain.code, 28, plain.stderr);
  // The rule drops the site's ports alone: another port on the ship's loopback still refuses at once.
  const other = await curl(ship, ['--connect-timeout', '3', 'http://localhost:47081/']);
  assert.equal(other.code, 7, other.stderr);
});

shipTest('the proxy on the shore reaches the service; CONNECT to the site\'s ports alone', { direct: 'dropped' }, async (ship) => {
  const proxy = await startProxy(ship);
  assert.equal(proxy.url, `http://${ship.shoreAddress}:3128`);
  service.reset();
  const r = await curl(ship, ['--cacert', certFile, '-x', proxy.url, `${SITE}/app/?via=proxy`]);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.status, 200);
  assert.ok(service.requests.some((q) => q.url === '/app/?via=proxy'), 'the service saw the request');
  assert.ok(proxy.requests().includes(`CONNECT localhost:${SITE_HTTPS_PORT} HTTP/1.1`), proxy.log());

  // Plain HTTP through the proxy: the service's own redirect to HTTPS.
  const plain = await curl(ship, ['-x', proxy.url, `${PLAIN_SITE}/app/`]);
  assert.equal(plain.status, 301, plain.stderr);
  assert.equal(plain.location, `${SITE}/app/`);
  assert.ok(service.plain.requests.some((q) => q.url === '/app/'));

  // Any other port is refused by the proxy.
  const other = await curl(ship, ['-x', proxy.url, '--cacert', certFile, 'https://localhost:47444/']);
  assert.equal(other.code, 56, other.stderr);
  assert.match(other.stderr, /CONNECT tunnel failed, response 403/);

  // The proxy ends with stop(): the ship has no way to the service left.
  await proxy.stop();
  const after = await curl(ship, ['--cacert', certFile, '-x', proxy.url, '--connect-timeout', '3', `${SITE}/app/`]);
  assert.equal(after.code, 7, after.stderr);
});

test('without a default route the ship reaches the shore\'s address and nothing else', LIMIT, async () => {
  await withShip({ direct: 'refused', defaultRoute: false }, async (ship) => {
    const routes = await ship.exec('ip', ['route', 'show']);
    assert.doesNotMatch(routes.stdout, /default/);
    const proxy = await startProxy(ship);
    const r = await curl(ship, ['--cacert', certFile, '-x', proxy.url, `${SITE}/app/`]);
    assert.equal(r.status, 200, r.stderr);
    const nowhere = await curl(ship, ['-v', '--connect-timeout', '3', `http://${NOWHERE_ADDRESS}/`]);
    assert.equal(nowhere.code, 7);
    assert.match(nowhere.stderr, /Network is unreachable/);
    assert.ok(nowhere.ms < 1000, `failed after ${nowhere.ms} ms`);
  });
  // With one, the same packets go to the shore, which forwards nothing: they are lost.
  await withShip({ direct: 'refused', defaultRoute: true }, async (ship) => {
    assert.match((await ship.exec('ip', ['route', 'show'])).stdout, /default via 10\.213\.\d+\.1/);
    const nowhere = await curl(ship, ['--connect-timeout', '2', `http://${NOWHERE_ADDRESS}/`]);
    assert.equal(nowhere.code, 28, nowhere.stderr);
    await ship.setDefaultRoute(false);
    const unreachable = await curl(ship, ['--connect-timeout', '2', `http://${NOWHERE_ADDRESS}/`]);
    assert.equal(unreachable.code, 7, unreachable.stderr);
  });
});

shipTest('open: the ship\'s localhost reaches the service, TLS and plain HTTP alike', { direct: 'open' }, async (ship) => {
  service.reset();
  const r = await curl(ship, ['--cacert', certFile, `${SITE}/app/?direct`]);
  assert.equal(r.status, 200, r.stderr);
  assert.ok(service.requests.some((q) => q.url === '/app/?direct'));
  const plain = await curl(ship, [`${PLAIN_SITE}/x`]);
  assert.equal(plain.status, 301, plain.stderr);
  assert.equal(plain.location, `${SITE}/x`);
  // The link goes down: refused, then lost.
  await ship.setDirect('refused');
  assert.equal((await curl(ship, ['--cacert', certFile, `${SITE}/app/`])).code, 7);
  await ship.setDirect('dropped');
  assert.equal((await curl(ship, ['--cacert', certFile, '--connect-timeout', '2', `${SITE}/app/`])).code, 28);
});

shipTest('portal: its certificate fails TLS, plain HTTP goes to sign in; pass() lets the service answer', { direct: 'refused' }, async (ship) => {
  const portal = await startPortal(ship);
  assert.equal(portal.signInUrl, `http://${ship.shoreAddress}:${PORTAL_PAGE_PORT}/login`);
  service.reset();

  const tls = await curl(ship, ['--cacert', certFile, `${SITE}/app/`]);
  assert.equal(tls.code, 60, tls.stderr);
  assert.match(tls.stderr, /SSL certificate problem/);
  // Trusting anything, a client sees the portal's redirect there too.
  const insecure = await curl(ship, ['-k', `${SITE}/app/`]);
  assert.equal(insecure.status, 302);
  assert.equal(insecure.location, `${portal.signInUrl}?continue=${encodeURIComponent(`${SITE}/app/`)}`);

  const plain = await curl(ship, [`${PLAIN_SITE}/app/`]);
  assert.equal(plain.status, 302, plain.stderr);
  assert.equal(plain.location, `${portal.signInUrl}?continue=${encodeURIComponent(`${PLAIN_SITE}/app/`)}`);
  const page = await ship.exec('curl', ['-sS', plain.location]);
  assert.equal(page.code, 0, page.stderr);
  assert.match(page.stdout, /<form method="post" action="\/login"/);
  assert.ok(portal.pageRequests.some((q) => q.method === 'GET' && q.url.startsWith('/login?continue=')));
  assert.deepEqual(portal.requests.map((q) => `${q.scheme} ${q.url}`), ['https /app/', 'http /app/']);
  assert.equal(service.requests.length, 0, 'nothing reached the service');

  await portal.pass();
  assert.equal(portal.signedIn, true);
  const through = await curl(ship, ['--cacert', certFile, `${SITE}/app/?signed-in`]);
  assert.equal(through.status, 200, through.stderr);
  assert.ok(service.requests.some((q) => q.url === '/app/?signed-in'));
  const plainAfter = await curl(ship, [`${PLAIN_SITE}/app/`]);
  assert.equal(plainAfter.status, 301);
  assert.equal(plainAfter.location, `${SITE}/app/`);
});

shipTest('the sign-in button lets the ship through, back to the address first asked for', { direct: 'refused' }, async (ship) => {
  const portal = await startPortal(ship);
  const next = `${PLAIN_SITE}/app/exams`;
  const signIn = await curl(ship, ['--data-urlencode', `continue=${next}`, portal.signInUrl]);
  assert.equal(signIn.status, 303, signIn.stderr);
  assert.equal(signIn.location, next);
  assert.equal(portal.signedIn, true);
  const followed = await curl(ship, ['-L', '--cacert', certFile, next]);
  assert.equal(followed.status, 200, followed.stderr);
});

shipTest('a portal over a lost link answers; stop() brings the hang back', { direct: 'dropped' }, async (ship) => {
  const portal = await startPortal(ship);
  assert.equal((await curl(ship, ['--connect-timeout', '3', `${PLAIN_SITE}/`])).status, 302);
  await portal.stop();
  const lost = await curl(ship, ['--connect-timeout', '2', `${PLAIN_SITE}/`]);
  assert.equal(lost.code, 28, lost.stderr);
  assert.equal(ship.direct, 'dropped');
});

test('close() ends every process in the ship and removes its namespace and link', LIMIT, async () => {
  const ship = await makeShip({ direct: 'refused' });
  let sleeper;
  let proxy;
  try {
    proxy = await startProxy(ship);
    sleeper = ship.spawn('sleep', ['600'], { stdio: 'ignore' });
    await once(sleeper, 'spawn');
  } finally {
    await ship.close();
  }
  try {
    if (sleeper.exitCode === null && sleeper.signalCode === null) {
      await withTimeout(once(sleeper, 'exit'), 5000, 'the ship\'s process');
    }
    assert.equal(sleeper.signalCode, 'SIGKILL');
  } finally {
    sleeper.kill('SIGKILL');
  }
  assert.doesNotMatch((await runProgram('ip', ['netns', 'list'])).stdout, new RegExp(ship.name));
  assert.notEqual((await runProgram('ip', ['link', 'show', ship.shoreLink])).code, 0);
  assert.throws(() => process.kill(proxy.pid, 0), { code: 'ESRCH' }, 'the proxy has ended');
});

test('a window program in the ship reaches the shore\'s X display', LIMIT, async () => {
  const xvfb = await startXvfb({ width: 640, height: 480 });
  try {
    await withShip({ direct: 'refused', defaultRoute: false }, async (ship) => {
      const r = await ship.exec('xdpyinfo', ['-display', xvfb.display], { timeout: 10000 });
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /dimensions:\s+640x480 pixels/);
    });
  } finally {
    await xvfb.stop();
  }
});

test('desktop proxy settings: GLib reads manual mode, the proxy, and no host bypassed', LIMIT, async () => {
  const home = mkdtempSync(path.join(work, 'home-'));
  const env = desktopProxySettings({ home, proxyUrl: 'http://10.213.0.1:3128' });
  assert.deepEqual(env, { GSETTINGS_BACKEND: 'keyfile', XDG_CURRENT_DESKTOP: 'GNOME' });
  const get = async (schema, key) => {
    const r = await runProgram('gsettings', ['get', schema, key], {
      env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), ...env },
    });
    assert.equal(r.code, 0, r.stderr);
    return r.stdout.trim();
  };
  assert.equal(await get('org.gnome.system.proxy', 'mode'), "'manual'");
  assert.equal(await get('org.gnome.system.proxy', 'ignore-hosts'), '@as []');
  for (const schema of ['org.gnome.system.proxy.https', 'org.gnome.system.proxy.http']) {
    assert.equal(await get(schema, 'host'), "'10.213.0.1'");
    assert.equal(await get(schema, 'port'), '3128');
  }
  assert.deepEqual(environmentProxy('http://10.213.0.1:3128'),
    { https_proxy: 'http://10.213.0.1:3128', http_proxy: 'http://10.213.0.1:3128' });
});
