// Time from start to the offline page, the service refused beside the service
// lost (handshakes hang), from one run of the client built against the fake
// service (scripts/e2e-build.sh). Each case runs RUNS times (default 3).
//
//   node tests/bench/offline_timing.mjs [RUNS]
import { PORT, useBuild } from './whole_run.mjs';

useBuild(undefined, 'build/e2e');

const { startXvfb, startClient, startLostListener, closeClient } = await import('../e2e/harness.mjs');
const OFFLINE = /navigation: apply load local tidewise:\/\/tidewise\.localhost\/offline\/index\.html/;
const runs = Number(process.argv[2] || 3);

async function timeToOffline(display) {
  const client = startClient({ display });
  try {
    const started = Date.now();
    const offline = await client.waitForEvent(OFFLINE, 120000);
    return offline.time - started;
  } finally {
    await closeClient(display, client);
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
