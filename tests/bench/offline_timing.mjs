// Time from start to the offline page, the service refused beside the service
// lost (handshakes hang), from one run of the client built against the fake
// service (scripts/e2e-build.sh). Each case runs RUNS times (default 3).
//
//   node tests/bench/offline_timing.mjs [RUNS]
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.join(root, 'build/e2e');
process.env.TW_CLIENT ??= path.join(build, 'src/tide-wise');
process.env.TW_X11_TOOL ??= path.join(build, 'tests/e2e/x11_tool');
process.env.TW_LOST_LISTENER ??= path.join(build, 'tests/e2e/lost_listener');
process.env.TW_ARTIFACTS ??= path.join(build, 'test-artifacts');
const PORT = 47443;  // the e2e preset's site port

const { startXvfb, startClient, startLostListener, x11, withTimeout } = await import('../e2e/harness.mjs');
const OFFLINE = /navigation: apply load local tidewise:\/\/tidewise\.localhost\/offline\/index\.html/;
const runs = Number(process.argv[2] || 3);

async function timeToOffline(display) {
  const client = startClient({ display });
  try {
    const started = Date.now();
    const offline = await client.waitForEvent(OFFLINE, 120000);
    return offline.time - started;
  } finally {
    await x11(display, 'close', 'Tide-Wise').catch(() => {});
    await withTimeout(client.exited, 15000, 'exit').catch(() => {});
    await client.stop();
  }
}

const xvfb = await startXvfb();
const results = { refused: [], lost: [] };
try {
  for (let i = 0; i < runs; ++i) {
    results.refused.push(await timeToOffline(xvfb.display));  // nothing listens on the port
    const lost = await startLostListener(PORT);
    try {
      results.lost.push(await timeToOffline(xvfb.display));
    } finally {
      await lost.stop();
    }
  }
} finally {
  await xvfb.stop();
}
const seconds = (ms) => (ms / 1000).toFixed(1).padStart(6);
console.log('run   refused (s)   lost (s)');
for (let i = 0; i < runs; ++i) console.log(`${String(i + 1).padStart(3)}   ${seconds(results.refused[i])}       ${seconds(results.lost[i])}`);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`median${seconds(median(results.refused))}       ${seconds(median(results.lost))}`);
