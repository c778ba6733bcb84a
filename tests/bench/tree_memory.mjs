// Memory of the client's whole process tree beside WebKitGTK's MiniBrowser
// on the same service page, with the application's service worker in use:
// resident (RSS), proportional (PSS) and private (Private_Clean +
// Private_Dirty + Swap) memory from /proc/PID/smaps_rollup, summed over each
// tree and per process, 8 s after the start and after 120 s. Each browser
// first loads the page once online, so that the worker is installed; the
// measured starts, side by side, then use it (the page reports whether the
// worker controls it).
//
//   scripts/e2e-build.sh e2e-plain
//   node tests/bench/tree_memory.mjs [SECONDS] [BUILD]
//
// SECONDS is the later reading's time after the start (default 120); BUILD the
// build folder (default build/e2e-plain, the client without sanitizers). The
// fake service listens on the e2e presets' port: where something else may hold
// it (another run of the end-to-end tests), run this in a network namespace of
// its own, e.g. `unshare -rn sh -c 'ip link set lo up; node tests/bench/tree_memory.mjs'`.
// MINIBROWSER names the browser compared with (default the one WebKitGTK
// installs).
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { PORT, useBuild } from './whole_run.mjs';

const seconds = Number(process.argv[2] || 120);
const { build, assets } = useBuild(process.argv[3]);
const minibrowser = process.env.MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const APP = `https://localhost:${PORT}/app/`;
const EARLY_MS = 8000;
const GOAL = 1.05;  // the client's tree at most this many times MiniBrowser's private memory

const { startXvfb, startClient, privateHomeEnv, x11, withTimeout } = await import('../e2e/harness.mjs');
const { FakeService, SAVED_COPY } = await import('../e2e/fake-service.mjs');
const { treeMemory } = await import('./process_tree.mjs');

// What a web-content process runs, from its threads' names: a page draws
// (it has a compositor thread), a worker's process runs the worker's thread.
function role(pid) {
  let names = [];
  try {
    names = readdirSync(`/proc/${pid}/task`).map((t) => readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8'));
  } catch {
    return '';  // ended
  }
  const roles = [];
  if (names.some((n) => /Compositor/.test(n))) roles.push('page');
  if (names.some((n) => /ServiceWorker/.test(n))) roles.push('service worker');
  return roles.join(' + ');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const work = mkdtempSync(path.join(tmpdir(), 'tw-tree-memory-'));

// MiniBrowser with a private home, like the client's, in a process group of
// its own; the same shape as startClient's answer where the runs need it.
function startMiniBrowser({ display, home }) {
  const child = spawn(minibrowser, ['--ignore-tls-errors', APP], {
    env: { ...privateHomeEnv(home), DISPLAY: display },
    stdio: ['ignore', 'ignore', 'ignore'],
    detached: true,
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    exited,
    stop: async () => {
      try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ }
      await withTimeout(exited, 5000, 'MiniBrowser exit').catch(() => {});
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
    },
  };
}

// The page's report once the worker has installed and keeps its pages.
const installed = (r) => r.savedCopy && r.kept?.length === SAVED_COPY.kept.length;

// One browser's online run, with a home of its own: the page registers the
// worker, which keeps its pages. Resolves to that home.
async function install(name, display, service, start, close) {
  const home = mkdtempSync(path.join(work, `${name}-`));
  const browser = start({ display, home });
  try {
    const seen = service.reports.length;
    await service.waitForReport((r) => service.reports.indexOf(r) >= seen && installed(r), 60000);
    await sleep(2000);  // what the worker keeps reaches the disk
  } finally {
    await close(display);
    await withTimeout(browser.exited, 15000, 'exit').catch(() => {});
    await browser.stop();
  }
  return home;
}

// The measured start of one browser from its home: resolves once its page
// has reported, with the readings still to come.
async function measured(name, display, service, home, start) {
  const seen = service.reports.length;
  const browser = start({ display, home });
  const started = Date.now();
  const report = await service.waitForReport((r) => service.reports.indexOf(r) >= seen && installed(r), 60000);
  const at = async (ms) => {
    await sleep(Math.max(0, started + ms - Date.now()));
    const memory = treeMemory(browser.child.pid);
    for (const p of memory.perProcess) p.role = /^WebKitWebProces/.test(p.comm) ? role(p.pid) : '';
    return memory;
  };
  const readings = (async () => ({ early: await at(EARLY_MS), late: await at(seconds * 1000) }))();
  return { name, browser, controlled: report.controlled === true, readings };
}

const xvfb = await startXvfb();
const service = new FakeService({
  port: PORT, certFile: path.join(assets, 'cert.pem'), keyFile: path.join(assets, 'key.pem'),
});
service.savedCopy = true;
const closeClient = (display) => x11(display, 'close', 'Tide-Wise').catch(() => {});
const closeMiniBrowser = (display) => x11(display, 'close', 'Saved /app/').catch(() => {});
const results = [];
const running = [];
try {
  await service.start();
  const clientHome = await install('tide-wise', xvfb.display, service, startClient, closeClient);
  const referenceHome = await install('MiniBrowser', xvfb.display, service, startMiniBrowser, closeMiniBrowser);
  // Both run side by side, so that what each tree keeps to itself is judged
  // with the same other processes on the machine (a library's pages count as
  // private only while no other process maps them).
  running.push(await measured('tide-wise', xvfb.display, service, clientHome, startClient));
  running.push(await measured('MiniBrowser', xvfb.display, service, referenceHome, startMiniBrowser));
  for (const r of running) results.push({ name: r.name, controlled: r.controlled, ...(await r.readings) });
} finally {
  for (const r of running) {
    await (r.name === 'tide-wise' ? closeClient : closeMiniBrowser)(xvfb.display);
    await withTimeout(r.browser.exited, 15000, 'exit').catch(() => {});
    await r.browser.stop();
  }
  await service.stop().catch(() => {});
  await xvfb.stop();
  rmSync(work, { recursive: true, force: true });
}

const mib = (kib) => (kib / 1024).toFixed(1).padStart(9);
const webProcesses = (m) => m.perProcess.filter((p) => /^WebKitWebProces/.test(p.comm)).length;
console.log(`process tree memory in MiB, service page with its worker (${build})`);
console.log(`${'browser'.padEnd(13)}${'at'.padStart(6)}${'private'.padStart(9)}${'PSS'.padStart(9)}${'RSS'.padStart(9)}` +
  `${'processes'.padStart(11)}${'web'.padStart(5)}  worker in control`);
for (const r of results) {
  for (const [at, m] of [[`${EARLY_MS / 1000} s`, r.early], [`${seconds} s`, r.late]]) {
    console.log(`${r.name.padEnd(13)}${at.padStart(6)}${mib(m.private)}${mib(m.pss)}${mib(m.rss)}` +
      `${String(m.perProcess.length).padStart(11)}${String(webProcesses(m)).padStart(5)}  ${r.controlled ? 'yes' : 'NO'}`);
  }
}
for (const r of results) {
  for (const [at, m] of [[`${EARLY_MS / 1000} s`, r.early], [`${seconds} s`, r.late]]) {
    for (const p of m.perProcess) {
      console.log(`  ${r.name} at ${at}: ${String(p.pid).padStart(7)} ${p.comm.padEnd(18)}${mib(p.private)}${mib(p.pss)}${mib(p.rss)}  ${p.role}`);
    }
  }
}
const [client, reference] = results;
for (const [at, key] of [[`${EARLY_MS / 1000} s`, 'early'], [`${seconds} s`, 'late']]) {
  const ratio = client[key].private / reference[key].private;
  console.log(`private memory, tide-wise / MiniBrowser at ${at}: ${ratio.toFixed(2)}x ` +
    `(at most ${GOAL}x: ${ratio <= GOAL ? 'met' : 'NOT met'})`);
}
if (!reference.controlled) console.log('note: the worker did not control MiniBrowser\'s page');
