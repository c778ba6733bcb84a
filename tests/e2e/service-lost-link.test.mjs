// A ship's link that is lost rather than refused: connects to the service
// hang (the kernel drops every handshake) instead of failing at once. The
// window still reaches the offline page, never the web engine's error page:
// a load of the site that has no response after 3 s is probed, and the probe
// gives up after 6 s per address of the site.
import { test } from 'node:test';
import { lookup } from 'node:dns/promises';
import assert from 'node:assert/strict';
import { x11, artifactPath, startLostListener, waitForPixel, withTimeout } from './harness.mjs';
import { PORT, SITE, sleep, useServiceSuite, withClient } from './service-suite.mjs';

const env = useServiceSuite({ startService: false });
const OFFLINE = /navigation: apply load local tidewise:\/\/tidewise\.localhost\/offline\/index\.html/;
// The probe tries each address the site host resolves to (127.0.0.1, and ::1
// where the machine's resolver gives it), 6 s each.
const siteAddresses = async () => (await lookup('localhost', { all: true })).length;

// The offline page's top bar, in the light or dark palette: neither the boot
// page nor the engine's error page has it.
async function offlineOnScreen(display, what) {
  const [w, , x, y] = (await x11(display, 'find', 'Tide-Wise', '5000')).split(' ').map(Number);
  await waitForPixel(display, x + w / 2, y + 30, ['FFFFFF', '141C2F', '0E0E0E'], 5000);
  await x11(display, 'screenshot', artifactPath(`${what}.png`));
}

test('link lost at start: the offline page within 30 s, and it stays there', async () => {
  const lost = await startLostListener(PORT);
  try {
    await withClient(env, async (client) => {
      const started = Date.now();
      const offline = await client.waitForEvent(OFFLINE, 40000);
      const elapsed = offline.time - started;
      // Start-up, the boot page's 10 s, the 3 s without response, 6 s per address.
      assert.ok(elapsed <= 30000, `offline page after ${elapsed} ms`);
      assert.match(client.stderr, /navigation: stalled load remote https:\/\/localhost/);
      assert.match(client.stderr, /probe: started \(no response from the site\)/);
      await offlineOnScreen(env.xvfb.display, 'lost-at-start');
      // The hanging load never surfaces as the engine's error page.
      await sleep(3000);
      await offlineOnScreen(env.xvfb.display, 'lost-at-start-later');
      console.log(`# link lost at start: offline page after ${elapsed} ms`);
    });
  } finally {
    await lost.stop();
  }
});

test('link lost mid-session: a move within the site reaches the offline page within 6 s per address plus 2 s', async () => {
  await env.service.start();
  // The user moves on within the site a while after the page has loaded.
  env.service.pages.set('/app/', '<script>setTimeout(function () { location.href = "/app/next"; }, 4000);</script>');
  let lost;
  try {
    await withClient(env, async (client) => {
      await env.service.waitForReport((r) => r.href === `${SITE}/app/`);
      await env.service.stop();
      lost = await startLostListener(PORT);
      const moved = await client.waitForEvent(/navigation: apply load remote https:\/\/localhost:\d+\/app\/next/, 10000);
      const probe = await client.waitForEvent(/probe: started \(a move within the site\)/, 5000, moved.time);
      assert.ok(probe.time - moved.time <= 100, `probe began ${probe.time - moved.time} ms after the move`);
      const offline = await client.waitForEvent(OFFLINE, 30000, moved.time);
      const elapsed = offline.time - moved.time;
      const bound = (await siteAddresses()) * 6000 + 2000;
      assert.ok(elapsed <= bound, `offline page ${elapsed} ms after the move (at most ${bound} ms)`);
      await offlineOnScreen(env.xvfb.display, 'lost-mid-session');
      console.log(`# link lost mid-session: offline page ${elapsed} ms after the move`);
    });
  } finally {
    env.service.pages.clear();
    await lost?.stop();
  }
});

test('closing the window while a probe waits on the lost link ends the program cleanly', async () => {
  const lost = await startLostListener(PORT);
  try {
    await withClient(env, async (client) => {
      await client.waitForEvent(/probe: started/, 40000);
      // The probe thread is still waiting on its connect when the loop ends.
      await x11(env.xvfb.display, 'close', 'Tide-Wise');
      const exit = await withTimeout(client.exited, 15000, 'exit after close');
      assert.deepEqual(exit, { code: 0, signal: null }, client.stderr);
    });
  } finally {
    await lost.stop();
  }
});
