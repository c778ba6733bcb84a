// The real client notices when the service is lost: a navigation within the
// service site starts a TCP probe; when the site cannot be reached the window
// shows the offline page, which takes it back to "/app/" once the service
// answers again. Coming back within 14 s of the fallback turns probes off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { x11, artifactPath } from './harness.mjs';
import { SITE, sleep, useServiceSuite, withClient } from './service-suite.mjs';

const env = useServiceSuite({ startService: false });
const run = (body) => withClient(env, body);

// A service page that moves on to `next` within the site after `ms`.
function moveOnAfter(ms, next) {
  return `<script>setTimeout(function () { location.href = ${JSON.stringify(next)}; }, ${ms});</script>`;
}

test('the service goes away: offline page; it comes back: "/app/" again, and a quick return turns probes off', async () => {
  await env.service.start();
  env.service.pages.set('/app/', moveOnAfter(3000, '/app/next'));
  env.service.pages.set('/app/next', moveOnAfter(2000, '/app/again'));
  try {
    await run(async () => {
      // Boot page to the site: leaving a local page starts no probe.
      const start = Date.now();
      await env.service.waitForReport((r) => r.href === `${SITE}/app/`);
      assert.equal(env.service.bareConnectionsSince(start), 0, 'no probe on the way out of the boot page');

      // The service goes away; the page's own move within the site starts a probe, which fails.
      await env.service.stop();
      await sleep(5000);
      await x11(env.xvfb.display, 'screenshot', artifactPath('offline-fallback.png'));

      // Back again: the offline page's own check succeeds and returns the window to "/app/".
      const back = Date.now();
      await env.service.start();
      // Only the offline page asks for the reachability file once the boot page is gone.
      await env.service.waitForRequest((r) => r.time >= back && r.path === '/app/assets/favicon.svg', 30000);
      const returned = await env.service.waitForReport((r) => r.href === `${SITE}/app/` && Date.now() >= back, 20000);
      assert.ok(returned);

      // That return came within 14 s of the fallback: the next moves within the site start no probe.
      const afterReturn = Date.now();
      await env.service.waitForReport((r) => r.href === `${SITE}/app/again`, 20000);
      await sleep(1500);
      assert.equal(env.service.bareConnectionsSince(afterReturn), 0, 'probes are off for the rest of the run');
    });
  } finally {
    env.service.pages.clear();
    await env.service.stop();
  }
});

test('with the service up, a move within the site probes it and nothing else happens', async () => {
  await env.service.start();
  env.service.pages.set('/app/', moveOnAfter(1000, '/app/next'));
  try {
    await run(async () => {
      await env.service.waitForReport((r) => r.href === `${SITE}/app/`);
      const moved = Date.now();
      await env.service.waitForReport((r) => r.href === `${SITE}/app/next`);
      const deadline = Date.now() + 5000;
      while (env.service.bareConnectionsSince(moved) === 0 && Date.now() < deadline) await sleep(100);
      assert.equal(env.service.bareConnectionsSince(moved), 1, 'one probe: a bare TCP connect, nothing sent');
      await sleep(1000);
      assert.equal(env.service.reports.filter((r) => r.href.includes('/offline/')).length, 0);
      assert.equal(env.service.requests.filter((r) => r.time >= moved && r.path === '/app/assets/favicon.svg').length, 0,
        'the window stayed on the service: no offline page checking');
    });
  } finally {
    env.service.pages.clear();
    await env.service.stop();
  }
});
