// The client keeps working through what happens to it: the service's sign-in
// cookies survive a restart, and a web-content process that crashes or is
// killed brings the page back (or, when it keeps crashing, the offline page).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { SITE, sleep, useServiceSuite, withClient } from './service-suite.mjs';

const env = useServiceSuite();

test('a persistent cookie is sent on the first request after a restart; a session cookie is not', async () => {
  const home = mkdtempSync(path.join(tmpdir(), 'tw-e2e-profile-'));
  env.service.cookies = ['tw_kept=1; Max-Age=86400; Path=/; Secure; HttpOnly', 'tw_session=1; Path=/; Secure'];
  try {
    await withClient(env, async () => {
      await env.service.waitForReport((r) => r.href === `${SITE}/app/`);
      // Give the engine a moment to write its cookie store.
      await sleep(1500);
    }, { home });
    env.service.cookies = [];
    await withClient(env, async () => {
      await env.service.waitForReport((r) => r.href === `${SITE}/app/`);
      // The first document request (the boot page's reachability check is a
      // cross-site request from the local origin, which carries no cookies).
      const first = env.service.requests.find((r) => r.method === 'GET' && r.path === '/app/');
      const cookie = first.headers.cookie || '';
      assert.match(cookie, /tw_kept=1/, `first request ${first.path} carried "${cookie}"`);
      assert.doesNotMatch(cookie, /tw_session=1/);
    }, { home });
  } finally {
    env.service.cookies = [];
    rmSync(home, { recursive: true, force: true });
  }
});

// The web-content processes of a client (its own process group).
function webProcesses(client) {
  const out = execFileSync('ps', ['-o', 'pid=,comm=', '-g', String(client.child.pid)], { encoding: 'utf8' });
  return out.split('\n').map((l) => l.trim().split(/\s+/)).filter(([, comm]) => comm === 'WebKitWebProces' || comm === 'WebKitWebProcess')
    .map(([pid]) => Number(pid));
}

// Ends the web-content process with SIGKILL, or with a real segmentation
// fault: a SIGSEGV sent with kill() is taken by the engine's own signal
// handler and ends nothing, so the process is made to jump to address 0.
async function killWebProcess(client, signal) {
  const deadline = Date.now() + 5000;
  let pids = webProcesses(client);
  while (pids.length === 0 && Date.now() < deadline) { await sleep(100); pids = webProcesses(client); }
  assert.ok(pids.length > 0, 'the client has a web-content process');
  for (const pid of pids) {
    if (signal === 'SIGSEGV') {
      execFileSync('gdb', ['-q', '-batch', '-nx', '--readnever', '-p', String(pid), '-ex', 'set $pc = 0', '-ex', 'detach'],
        { stdio: 'ignore' });
    } else {
      process.kill(pid, signal);
    }
  }
  return Date.now();
}

test('a killed or crashed web-content process: the page is back within 5 s; three within a minute: the offline page', async () => {
  await withClient(env, async (client) => {
    await env.service.waitForReport((r) => r.href === `${SITE}/app/`);
    for (const signal of ['SIGKILL', 'SIGSEGV']) {
      const killed = await killWebProcess(client, signal);
      // The page reports again (its document may come from the engine's cache).
      await env.service.waitForRequest((r) => r.path === '/report' && r.time >= killed, 5000);
      await sleep(500);
    }
    const third = await killWebProcess(client, 'SIGKILL');
    await client.waitForEvent(/navigation: apply load local tidewise:\/\/tidewise\.localhost\/offline\/index\.html/, 10000, third);
    assert.ok(client.events.some((e) => e.time >= third && /showing the offline page/.test(e.text)));
  });
});
