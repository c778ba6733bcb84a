// How soon the offline page is on screen once the client has decided to show
// it, the link lost mid-session: the application's saved copy is on screen
// (its service worker answered), the reader opens a page the copy does not
// keep, the site's handshakes hang, and the connectivity probe gives up. From
// the probe's decision to the first frame that shows the offline page's
// buttons, from one build of the client against the fake service.
//
//   scripts/e2e-build.sh e2e-plain
//   node tests/bench/offline_paint.mjs [RUNS] [BUILD]
//
// RUNS defaults to 3; BUILD to build/e2e-plain (the client without sanitizers).
// With TW_BENCH_TRACE set, each run also lists the client's events after the
// decision, with their times.
import { cpSync, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const runs = Number(process.argv[2] || 3);
const build = path.resolve(root, process.argv[3] || 'build/e2e-plain');
process.env.TW_CLIENT ??= path.join(build, 'src/tide-wise');
process.env.TW_X11_TOOL ??= path.join(build, 'tests/e2e/x11_tool');
process.env.TW_LOST_LISTENER ??= path.join(build, 'tests/e2e/lost_listener');
process.env.TW_ARTIFACTS ??= path.join(build, 'test-artifacts');
const ASSETS = path.join(root, 'build/e2e-assets');
const PORT = 47443;  // the e2e presets' site port
const BLUE = '5D98F8,2563EB';  // the offline page's buttons

const { startXvfb, startClient, startLostListener, x11, withTimeout } = await import('../e2e/harness.mjs');
const { FakeService, SAVED_COPY } = await import('../e2e/fake-service.mjs');

const COPY = /navigation: answered \(\d+\) https:\/\/localhost:\d+\/app\/$/;
const MOVED = /navigation: apply load remote https:\/\/localhost:\d+\/app\/exams/;
const DECIDED = /showing the offline page/;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function windowBox(display) {
  const [w, h, x, y] = (await x11(display, 'find', 'Tide-Wise', '10000')).split(' ').map(Number);
  return { w, h, x, y };
}

async function stop(display, client) {
  await x11(display, 'close', 'Tide-Wise').catch(() => {});
  await withTimeout(client.exited, 15000, 'exit').catch(() => {});
  await client.stop();
}

const work = mkdtempSync(path.join(tmpdir(), 'tw-offline-paint-'));
const xvfb = await startXvfb();
const results = [];
try {
  // One online run: the application's worker keeps its pages.
  const profile = path.join(work, 'online');
  mkdirSync(profile, { mode: 0o700 });
  const service = new FakeService({
    port: PORT, certFile: path.join(ASSETS, 'cert.pem'), keyFile: path.join(ASSETS, 'key.pem'),
  });
  service.savedCopy = true;
  await service.start();
  const online = startClient({ display: xvfb.display, home: profile });
  try {
    await service.waitForReport((r) => r.savedCopy && r.kept?.length === SAVED_COPY.kept.length, 30000);
    await sleep(1000);
  } finally {
    await stop(xvfb.display, online);
    await service.stop();
  }

  const lost = await startLostListener(PORT);
  try {
    for (let i = 0; i < runs; ++i) {
      const home = path.join(work, `run-${i}`);
      mkdirSync(home, { mode: 0o700 });
      for (const part of ['data', 'cache', 'config'].filter((p) => existsSync(path.join(profile, p)))) cpSync(path.join(profile, part), path.join(home, part), { recursive: true });
      const client = startClient({ display: xvfb.display, home });
      try {
        await client.waitForEvent(COPY, 60000);
        await sleep(2000);
        const { w, h, x, y } = await windowBox(xvfb.display);
        const clicked = Date.now();
        await x11(xvfb.display, 'click', String(x + Math.floor(w / 2)), String(y + Math.floor((h * 3) / 4)));
        await client.waitForEvent(MOVED, 10000, clicked);
        const decided = await client.waitForEvent(DECIDED, 60000, clicked);
        let painted;
        while (!painted && Date.now() - decided.time < 30000) {
          const found = await x11(xvfb.display, 'first', String(x + 240), String(y + 60), String(w - 240), '320', BLUE)
            .catch(() => undefined);
          if (found) painted = Date.now();
          else await sleep(20);
        }
        results.push({ decision: decided.time - clicked, paint: painted ? painted - decided.time : NaN });
        if (process.env.TW_BENCH_TRACE) {
          for (const e of client.events.filter((e) => e.time >= decided.time)) console.log(`  +${e.time - decided.time} ms ${e.text}`);
          if (painted) console.log(`  +${painted - decided.time} ms painted`);
        }
      } finally {
        await stop(xvfb.display, client);
      }
    }
  } finally {
    await lost.stop();
  }
} finally {
  await xvfb.stop();
  rmSync(work, { recursive: true, force: true });
}

console.log('run   click to decision (s)   decision to painted (ms)');
results.forEach((r, i) => console.log(`${String(i + 1).padStart(3)}   ${(r.decision / 1000).toFixed(1).padStart(19)}   ${String(r.paint).padStart(24)}`));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`median${(median(results.map((r) => r.decision)) / 1000).toFixed(1).padStart(20)}   ${String(median(results.map((r) => r.paint))).padStart(24)}`);
