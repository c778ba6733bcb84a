// The real client notices when the service is lost: a navigation within the
// service site starts a TCP probe; when the site cannot be reached the window
// shows the offline page, which takes it back to "/app/" once the service
// answers again. Coming back within 14 s of the fallback turns probes off.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { FakeService } from './fake-service.mjs';
import { startXvfb, startClient, x11, withTimeout, artifactPath } from './harness.mjs';

const PORT = Number(process.env.TW_SITE_PORT);
const ASSETS = process.env.TW_E2E_ASSETS;
const SITE = `https://localhost:${PORT}`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let xvfb;
let service;
before(async () => {
  xvfb = await startXvfb();
  service = new FakeService({ port: PORT, certFile: path.join(ASSETS, 'cert.pem'), keyFile: path.join(ASSETS, 'key.pem') });
});
after(async () => {
  await service?.stop();
  await xvfb?.stop();
});

async function withClient(body) {
  service.reset();
  const client = startClient({ display: xvfb.display });
  try {
    await body(client);
  } finally {
    await x11(xvfb.display, 'close', 'Tide-Wise').catch(() => {});
    await withTimeout(client.exited, 15000, 'exit').catch(() => {});
    await client.stop();
  }
}

// A service page that moves on to `next` within the site after `ms`.
function moveOnAfter(ms, next) {
  return `<script>setTimeout(function () { location.href = ${JSON.stringify(next)}; }, ${ms});</script>`;
}

test('the service goes away: offline page; it comes back: "/app/" again, and a quick return turns probes off', async () => {
  await service.start();
  service.pages.set('/app/', moveOnAfter(3000, '/app/next'));
  service.pages.set('/app/next', moveOnAfter(2000, '/app/again'));
  try {
    await withClient(async () => {
      // Boot page to the site: leaving a local page starts no probe.
      const start = Date.now();
      await service.waitForReport((r) => r.href === `${SITE}/app/`);
      assert.equal(service.bareConnectionsSince(start), 0, 'no probe on the way out of the boot page');

      // The service goes away; the page's own move within the site starts a probe, which fails.
      await service.stop();
      await sleep(5000);
      await x11(xvfb.display, 'screenshot', artifactPath('offline-fallback.png'));

      // Back again: the offline page's own check succeeds and returns the window to "/app/".
      const back = Date.now();
      await service.start();
      // Only the offline page asks for the reachability file once the boot page is gone.
      await service.waitForRequest((r) => r.time >= back && r.path === '/app/assets/favicon.svg', 30000);
      const returned = await service.waitForReport((r) => r.href === `${SITE}/app/` && Date.now() >= back, 20000);
      assert.ok(returned);

      // That return came within 14 s of the fallback: the next moves within the site start no probe.
      const afterReturn = Date.now();
      await service.waitForReport((r) => r.href === `${SITE}/app/again`, 20000);
      await sleep(1500);
      assert.equal(service.bareConnectionsSince(afterReturn), 0, 'probes are off for the rest of the run');
    });
  } finally {
    service.pages.clear();
    await service.stop();
  }
});

test('with the service up, a move within the site probes it and nothing else happens', async () => {
  await service.start();
  service.pages.set('/app/', moveOnAfter(1000, '/app/next'));
  try {
    await withClient(async () => {
      await service.waitForReport((r) => r.href === `${SITE}/app/`);
      const moved = Date.now();
      await service.waitForReport((r) => r.href === `${SITE}/app/next`);
      const deadline = Date.now() + 5000;
      while (service.bareConnectionsSince(moved) === 0 && Date.now() < deadline) await sleep(100);
      assert.equal(service.bareConnectionsSince(moved), 1, 'one probe: a bare TCP connect, nothing sent');
      await sleep(1000);
      assert.equal(service.reports.filter((r) => r.href.includes('/offline/')).length, 0);
      assert.equal(service.requests.filter((r) => r.time >= moved && r.path === '/app/assets/favicon.svg').length, 0,
        'the window stayed on the service: no offline page checking');
    });
  } finally {
    service.pages.clear();
    await service.stop();
  }
});
