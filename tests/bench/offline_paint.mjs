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
import { PORT, useBuild } from './whole_run.mjs';

const runs = Number(process.argv[2] || 3);
const { assets } = useBuild(process.argv[3]);
const BLUE = '5D98F8,2563EB';  // the offline page's buttons

const { startXvfb, startClient, startLostListener, closeClient, windowBox, x11 } = await import('../e2e/harness.mjs');
const { FakeService, SAVED_COPY } = await import('../e2e/fake-service.mjs');

const COPY = /navigation: answered \(\d+\) https:\/\/localhost:\d+\/app\/$/;
const MOVED = /navigation: apply load remote https:\/\/localhost:\d+\/app\/exams/;
const DECIDED = /showing the offline page/;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const work = mkdtempSync(path.join(tmpdir(), 'tw-offline-paint-'));
const xvfb = await startXvfb();
const results = [];
try {
  // One online run: the application's worker keeps its pages.
  const profile = path.join(work, 'online');
  mkdirSync(profile, { mode: 0o700 });
  const service = new FakeService({
    port: PORT, certFile: path.join(assets, 'cert.pem'), keyFile: path.join(assets, 'key.pem'),
  });
  service.savedCopy = true;
  await service.start();
  const online = startClient({ display: xvfb.display, home: profile });
  try {
    await service.waitForReport((r) => r.savedCopy && r.kept?.length === SAVED_COPY.kept.length, 30000);
    await sleep(1000);
  } finally {
    await closeClient(xvfb.display, online);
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
        await closeClient(xvfb.display, client);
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
