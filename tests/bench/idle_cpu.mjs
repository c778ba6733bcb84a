// Idle cost of the client's whole process tree on the offline page (the
// service refused) beside a service page, from one build of the client
// against the fake service: CPU time (utime + stime from /proc, as percent of
// one core) and context switches per second, over a quiet minute after the
// page has settled.
//
//   scripts/e2e-build.sh e2e-plain
//   node tests/bench/idle_cpu.mjs [SECONDS] [BUILD]
//
// SECONDS is the measured time (default 60); BUILD the build folder (default
// build/e2e-plain, the client without sanitizers).
import path from 'node:path';
import { PORT, useBuild } from './whole_run.mjs';

const seconds = Number(process.argv[2] || 60);
const { build, assets } = useBuild(process.argv[3]);
const SETTLE_MS = 10000;

const { startXvfb, startClient, closeClient } = await import('../e2e/harness.mjs');
const { FakeService } = await import('../e2e/fake-service.mjs');
const { treeCpu } = await import('./process_tree.mjs');

const OFFLINE = /navigation: answered \(\d+\) tidewise:\/\/tidewise\.localhost\/offline\/index\.html/;
const SERVICE = /navigation: answered \(200\) https:\/\/localhost:\d+\/app\/$/;

async function idle(display, ready) {
  const client = startClient({ display });
  try {
    await client.waitForEvent(ready, 60000);
    await new Promise((r) => setTimeout(r, SETTLE_MS));
    return await treeCpu(client.child.pid, seconds * 1000);
  } finally {
    await closeClient(display, client);
  }
}

const xvfb = await startXvfb();
const service = new FakeService({
  port: PORT, certFile: path.join(assets, 'cert.pem'), keyFile: path.join(assets, 'key.pem'),
});
let onService;
let onOffline;
try {
  await service.start();
  onService = await idle(xvfb.display, SERVICE);
  await service.stop();
  onOffline = await idle(xvfb.display, OFFLINE);  // nothing listens on the port: refused
} finally {
  await service.stop().catch(() => {});
  await xvfb.stop();
}

const row = (name, r) => `${name.padEnd(14)}${r.percent.toFixed(2).padStart(8)} %${r.switchesPerSecond.toFixed(1).padStart(12)}`;
console.log(`idle over ${seconds} s, whole process tree (${build})`);
console.log(`${'page'.padEnd(14)}${'CPU'.padStart(10)}${'switches/s'.padStart(12)}`);
console.log(row('service page', onService));
console.log(row('offline page', onOffline));
for (const [name, r] of [['service page', onService], ['offline page', onOffline]]) {
  for (const p of r.perProcess) {
    console.log(`  ${name}: ${p.comm.padEnd(18)} ${p.percent.toFixed(2).padStart(6)} %  ${p.switchesPerSecond.toFixed(1).padStart(7)}/s`);
  }
}
const goal = 1.0;
console.log(`offline page at most ${goal} % of one core: ${onOffline.percent <= goal ? 'met' : 'NOT met'}`);
