// The real client behind a ship's networks (ship-network.mjs): the service
// ashore is reached only through a real proxy (tinyproxy), named by the
// desktop's settings or by the environment, while a direct connection is
// refused or silently dropped, or there is no default route at all; and a
// crew-internet sign-in portal that holds the service back until it is
// removed. The client runs inside the ship; the test, the service and the
// display stand on the shore (tests/e2e/on-shore.sh).
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { x11, artifactPath, withTimeout } from './harness.mjs';
import {
  SITE, firstNoticeButton, offerRelease, signRelease, sleep, useServiceSuite, withClient,
} from './service-suite.mjs';
import {
  PROXY_PORT, SITE_HTTP_PORT, desktopProxySettings, environmentProxy, makeShip, prepareShore, startPortal, startProxy,
} from './ship-network.mjs';

const env = useServiceSuite();
const OFFLINE = /navigation: apply load local tidewise:\/\/tidewise\.localhost\/offline\/index\.html/;
const SIGN_IN = /offline page: shown again, noting no proxy and a sign-in page/;
const TOUR_MS = 90000;
let work;
const figures = [];

before(async () => {
  await prepareShore();
  work = mkdtempSync(path.join(tmpdir(), 'tw-ship-'));
});
// The service's own unencrypted port, which the sign-in check asks: started
// once the suite's service exists.
beforeEach(async () => {
  if (env.service.plain.servers.length === 0) await env.service.startPlain(SITE_HTTP_PORT);
});
after(async () => {
  await env.service?.stopPlain();
  if (work) rmSync(work, { recursive: true, force: true });
  if (figures.length) writeFileSync(artifactPath('ship-network-figures.txt'), figures.join('\n') + '\n');
});

const proxyUrlOf = (ship) => `http://${ship.shoreAddress}:${PROXY_PORT}`;

// Every application page moves on to the next by itself after a moment, as
// a reader clicking through the topics would: /app/ → /app/p1 → /app/p2 …
function tourPages(count) {
  const next = (n) => `<script>setTimeout(function () { location.href = "/app/p${n}"; }, 1500);</script>`;
  env.service.pages.set('/app/', next(1));
  for (let n = 1; n <= count; ++n) env.service.pages.set(`/app/p${n}`, next(n + 1));
}

// The tour through slow pages: the offline page never shows, and every page
// opened is the one the previous page moved to.
async function slowTour(client, what) {
  const started = Date.now();
  tourPages(60);
  env.service.pageDelay = 4000;
  try {
    await sleep(TOUR_MS);
    const offline = client.events.find((e) => OFFLINE.test(e.text));
    assert.equal(offline, undefined, `the offline page showed ${offline && offline.time - started} ms after start`);
    const opened = env.service.reports.map((r) => new URL(r.href).pathname);
    assert.ok(opened.length >= 8, `only ${opened.length} pages opened in ${TOUR_MS} ms: ${opened}`);
    opened.forEach((p, i) => assert.equal(p, i === 0 ? '/app/' : `/app/p${i}`, `page ${i} of ${opened}`));
    // Each slow page was probed, through the proxy, and found reachable.
    assert.match(client.stderr, /probe: the site is reachable/);
    figures.push(`${what}: ${opened.length} pages in ${TOUR_MS / 1000} s, no offline page`);
    console.log(`# ${figures.at(-1)}`);
  } finally {
    env.service.pages.clear();
  }
}

test('desktop proxy settings: the update check and a download cut midway reach the service through the proxy', async () => {
  const archive = path.join(work, 'ship-release.zip');
  const installer = path.join(work, 'Tide-Wise_1.0.3_x64-setup.exe');
  writeFileSync(installer, '#!/bin/sh\nprintf "%s\\n" "$@" > "$TW_INSTALLER_LOG"\n');
  chmodSync(installer, 0o755);
  const padding = path.join(work, 'padding.bin');
  writeFileSync(padding, randomBytes(3 * 1024 * 1024));
  execFileSync('zip', ['-q', '-0', '-j', archive, installer, padding]);
  const body = readFileSync(archive);
  env.service.files.set('/releases/ship-release.zip',
    { body, cuts: [Math.floor(body.length / 2)], ranges: true, etag: '"ship-1"' });
  offerRelease(env.service, '1.0.3', `${SITE}/releases/ship-release.zip`, signRelease(archive, '1.0.3'));
  const log = path.join(work, 'installer.log');
  // Direct packets are dropped: anything not sent through the proxy hangs.
  const ship = await makeShip({ direct: 'dropped' });
  const proxy = await startProxy(ship);
  try {
    await withClient(env, async (client) => {
      const exit = await withTimeout(client.exited, 90000, 'the update to install');
      assert.deepEqual(exit, { code: 0, signal: null }, client.stderr);
      assert.deepEqual(readFileSync(log, 'utf8').split('\n').filter(Boolean), ['/P', '/UPDATE', '/R', '/ARGS']);
      const served = env.service.served.filter((s) => s.path === '/releases/ship-release.zip');
      assert.equal(served.length, 2, JSON.stringify(served));
      assert.ok(served[1].start > 0 && served[1].range, `the second request continued the first: ${JSON.stringify(served)}`);
      const manifest = env.service.requests.filter((r) => r.path === '/downloads/windows/latest.json');
      assert.equal(manifest.length, 1);
      // Every connection to the service was a tunnel of the proxy.
      const tunnels = proxy.requests().filter((line) => line.startsWith(`CONNECT localhost:${env.service.port} `));
      assert.ok(tunnels.length >= 3, `tunnels: ${proxy.requests()}`);
      assert.doesNotMatch(client.stderr, /update: .*(failed|timed out)/);
      figures.push(`desktop proxy: update check, cut download and its resumption through ${tunnels.length} tunnels`);
      console.log(`# ${figures.at(-1)}`);
    }, {
      environment: { TW_INSTALLER_LOG: log },
      prepare: ({ home }) => desktopProxySettings({ home, proxyUrl: proxy.url }),
      wrap: (command, args) => ship.spawnArgs(command, args),
    });
  } finally {
    env.service.files.clear();
    env.service.manifest = { status: 204, body: '' };
    await proxy.stop();
    await ship.close();
  }
});

for (const direct of ['refused', 'dropped']) {
  test(`environment proxy, pages 4 s late, direct connections ${direct}: 90 s around the site, never offline`, async () => {
    const ship = await makeShip({ direct });
    const proxy = await startProxy(ship);
    try {
      await withClient(env, (client) => slowTour(client, `environment proxy, direct ${direct}`), {
        environment: environmentProxy(proxy.url),
        wrap: (command, args) => ship.spawnArgs(command, args),
      });
      assert.ok(proxy.requests().some((line) => line.startsWith('CONNECT localhost:')), 'the proxy saw no tunnel');
    } finally {
      await proxy.stop();
      await ship.close();
    }
  });
}

test('a proxy-only network: the offline page comes back to the service by itself, and slow pages stay', async () => {
  // No default route: the engine reports no network at all, while the proxy
  // ashore reaches the service. The proxy is down at first.
  const ship = await makeShip({ direct: 'refused', defaultRoute: false });
  let proxy;
  try {
    await withClient(env, async (client) => {
      const started = Date.now();
      const noted = await client.waitForEvent(/offline page: shown again, noting a proxy$/, 40000);
      figures.push(`proxy-only: the offline page noted the proxy ${noted.time - started} ms after start`);
      await x11(env.xvfb.display, 'screenshot', artifactPath('proxy-only-offline.png'));
      await sleep(15000);
      proxy = await startProxy(ship);
      env.service.pageDelay = 4000;
      tourPages(30);
      const back = await env.service.waitForReport((r) => new URL(r.href).pathname === '/app/', 60000);
      const backAt = Date.now() - started;
      assert.ok(backAt <= 90000, `the service came back ${backAt} ms after start`);
      // Later slow pages are probed through the proxy and stay.
      await sleep(Math.max(0, 90000 - (Date.now() - started)));
      const last = client.events.filter((e) => /navigation: apply load (local|remote)/.test(e.text)).at(-1);
      assert.match(last.text, /load remote https:\/\/localhost/, `at 90 s: ${last.text}`);
      assert.ok(env.service.reports.length >= 3, `${env.service.reports.length} pages`);
      assert.ok(back);
      figures.push(`proxy-only: back on the service ${backAt} ms after start (proxy up at ${noted.time - started + 15000} ms), ` +
        `${env.service.reports.length} pages by 90 s, no click`);
      console.log(`# ${figures.at(-1)}`);
      await x11(env.xvfb.display, 'screenshot', artifactPath('proxy-only-90s.png'));
    }, {
      environment: environmentProxy(proxyUrlOf(ship)),
      wrap: (command, args) => ship.spawnArgs(command, args),
    });
  } finally {
    env.service.pages.clear();
    await proxy?.stop();
    await ship.close();
  }
});

test('a sign-in portal: the offline page names it, hands it to the browser, and the service is back once it is gone', async () => {
  const ship = await makeShip({ direct: 'refused' });
  const portal = await startPortal(ship);
  try {
    await withClient(env, async (client, handoffs) => {
      const started = Date.now();
      const named = await client.waitForEvent(SIGN_IN, 30000);
      figures.push(`sign-in portal: named on the offline page ${named.time - started} ms after start`);
      assert.match(client.stderr, /the network asks for a sign-in first/);
      // The button is the notice's first: it goes to the person's browser, never into the window.
      const [bx, by] = await firstNoticeButton(env.xvfb.display);
      await x11(env.xvfb.display, 'screenshot', artifactPath('sign-in-offline-page.png'));
      const clicked = Date.now();
      await x11(env.xvfb.display, 'click', String(bx + 14), String(by + 14));
      const deadline = Date.now() + 10000;
      while (!handoffs().length && Date.now() < deadline) await sleep(200);
      assert.equal(handoffs().length, 1, `hand-offs: ${handoffs()}`);
      assert.ok(handoffs()[0].startsWith(`${portal.signInUrl}?continue=`), `hand-off: ${handoffs()[0]}`);
      assert.match(client.stderr, /navigation: apply hand off http:\/\/10\.213\./);
      figures.push(`sign-in portal: the button handed the portal's page to the browser ${Date.now() - clicked} ms after the click`);
      assert.equal(portal.pageRequests.length, 0, 'the window itself loaded the sign-in page');

      // The person signs in; the portal lets the ship through.
      const passed = Date.now();
      await portal.pass();
      await env.service.waitForReport((r) => new URL(r.href).pathname === '/app/', 10000);
      figures.push(`sign-in portal: the service back ${Date.now() - passed} ms after the portal let the ship through`);
      console.log(`# ${figures.slice(-3).join('\n# ')}`);
    }, { wrap: (command, args) => ship.spawnArgs(command, args) });
  } finally {
    await portal.stop();
    await ship.close();
  }
});

test('a sign-in portal that appears mid-session: the move that meets its certificate shows the offline page naming it', async () => {
  const ship = await makeShip({ direct: 'open' });
  let portal;
  env.service.pages.set('/app/', '<script>setTimeout(function () { location.href = "/app/next"; }, 6000);</script>');
  try {
    await withClient(env, async (client) => {
      await env.service.waitForReport((r) => new URL(r.href).pathname === '/app/', 30000);
      portal = await startPortal(ship);
      const moved = await client.waitForEvent(/navigation: apply load remote https:\/\/localhost:\d+\/app\/next/, 15000);
      // The engine's certificate failure of that load is the program's to show: the offline page, never the
      // engine's error page, and the sign-in named on it.
      const failed = await client.waitForEvent(/the site did not answer .*showing the offline page/, 15000, moved.time);
      const named = await client.waitForEvent(SIGN_IN, 15000, moved.time);
      assert.ok(portal.tlsFailures.length > 0, 'the engine never met the portal\'s certificate');
      await firstNoticeButton(env.xvfb.display);
      await x11(env.xvfb.display, 'screenshot', artifactPath('sign-in-mid-session.png'));
      figures.push(`sign-in portal mid-session: offline page ${failed.time - moved.time} ms after the move, ` +
        `the sign-in named ${named.time - moved.time} ms after it`);
      console.log(`# ${figures.at(-1)}`);
      const seen = env.service.reports.length;
      await portal.pass();
      await env.service.waitForReport(
        (r) => env.service.reports.indexOf(r) >= seen && new URL(r.href).pathname === '/app/', 15000);
    }, { wrap: (command, args) => ship.spawnArgs(command, args) });
  } finally {
    env.service.pages.clear();
    await portal?.stop();
    await ship.close();
  }
});
