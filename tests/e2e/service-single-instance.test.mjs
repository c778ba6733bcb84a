// One program per user: a second start while the client runs hands over to
// the first, which comes to the front, and ends with status 0 before any
// update check or window of its own. With an update offered, two starts make
// one download and start one installer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { X11_TOOL, startClient, x11, withTimeout, artifactPath } from './harness.mjs';
import { ASSETS, SITE, sleep, useServiceSuite } from './service-suite.mjs';

const env = useServiceSuite();
let work;
before(() => { work = mkdtempSync(path.join(tmpdir(), 'tw-instance-')); });
after(() => rmSync(work, { recursive: true, force: true }));

// Two clients on one profile (one home), the second started 0.5 s after the
// first; `body` runs with both, then every process of them ends.
async function twoStarts(body, environment = {}) {
  env.service.reset();
  const home = mkdtempSync(path.join(tmpdir(), 'tw-e2e-'));
  const first = startClient({ display: env.xvfb.display, home, env: environment });
  await sleep(500);
  const second = startClient({ display: env.xvfb.display, home, env: environment });
  try {
    await body(first, second, home);
  } finally {
    await x11(env.xvfb.display, 'close', 'Tide-Wise').catch(() => {});
    await withTimeout(first.exited, 15000, 'exit').catch(() => {});
    await first.stop();
    await second.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

// A window mapped over the client's window until `ms` passed; resolves once it is up.
async function cover(ms) {
  const child = spawn(X11_TOOL, ['cover', 'Tide-Wise', String(ms)], {
    env: { ...process.env, DISPLAY: env.xvfb.display }, stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  await withTimeout(new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => { out += d; if (out.includes('covered')) resolve(); });
    child.on('exit', (code) => reject(new Error(`x11_tool cover ended with ${code}`)));
  }), 5000, 'cover');
  return child;
}

test('a second start 0.5 s after the first hands over and exits 0; one window, raised by each later start', async () => {
  await twoStarts(async (first, second, home) => {
    assert.deepEqual(await withTimeout(second.exited, 15000, 'the second start to end'), { code: 0, signal: null },
      second.stderr);
    await x11(env.xvfb.display, 'find', 'Tide-Wise', '15000');
    await env.service.waitForReport((r) => r.href === `${SITE}/app/`);
    assert.equal(await x11(env.xvfb.display, 'count', 'Tide-Wise'), '1', 'one window');
    assert.equal(first.child.exitCode, null, 'the first keeps running');
    assert.equal(env.service.requests.filter((r) => r.path === '/downloads/windows/latest.json').length, 1,
      'one update check');

    // Covered by another window, the first comes back to the front when started again.
    const blanket = await cover(20000);
    try {
      assert.equal(await x11(env.xvfb.display, 'top', 'Tide-Wise'), 'below');
      const third = startClient({ display: env.xvfb.display, home });
      try {
        assert.deepEqual(await withTimeout(third.exited, 15000, 'the third start to end'), { code: 0, signal: null },
          third.stderr);
      } finally {
        await third.stop();
      }
      await first.waitForEvent(/single instance: a later start handed over/);
      const deadline = Date.now() + 5000;
      let place = await x11(env.xvfb.display, 'top', 'Tide-Wise');
      while (place !== 'top' && Date.now() < deadline) {
        await sleep(100);
        place = await x11(env.xvfb.display, 'top', 'Tide-Wise');
      }
      assert.equal(place, 'top', 'the running window was raised');
      await x11(env.xvfb.display, 'screenshot', artifactPath('single-instance-raised.png'));
    } finally {
      blanket.kill();
    }
    assert.equal(await x11(env.xvfb.display, 'count', 'Tide-Wise'), '1');
  });
});

test('with an update offered, two starts make one download and start one installer', async () => {
  // A release whose installer appends its arguments to the log: each start shows.
  const dir = mkdtempSync(path.join(work, 'release-'));
  const installer = path.join(dir, 'Tide-Wise_1.0.3_x64-setup.exe');
  writeFileSync(installer, '#!/bin/sh\nprintf "%s\\n" "$@" >> "$TW_INSTALLER_LOG"\n');
  chmodSync(installer, 0o755);
  const archive = path.join(work, 'once.zip');
  execFileSync('zip', ['-q', '-j', archive, installer]);
  const comment = `timestamp:1797300000\tfile:once.zip\tversion:1.0.3`;
  execFileSync('minisign', ['-S', '-s', path.join(ASSETS, 'update.key'), '-m', archive, '-t', comment],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  env.service.files.set('/releases/once.zip', { body: readFileSync(archive) });
  env.service.manifest = {
    status: 200,
    body: JSON.stringify({ version: '1.0.3', platforms: { 'windows-x86_64': {
      url: `${SITE}/releases/once.zip`, signature: readFileSync(`${archive}.minisig`).toString('base64') } } }),
  };
  const log = path.join(work, 'installer.log');
  try {
    await twoStarts(async (first, second) => {
      assert.deepEqual(await withTimeout(second.exited, 15000, 'the second start to end'), { code: 0, signal: null });
      assert.deepEqual(await withTimeout(first.exited, 30000, 'the first to install and end'),
        { code: 0, signal: null }, first.stderr);
      const deadline = Date.now() + 5000;
      while (!existsSync(log) && Date.now() < deadline) await sleep(100);
      await sleep(500);
      assert.deepEqual(readFileSync(log, 'utf8').split('\n').filter(Boolean), ['/P', '/UPDATE', '/R', '/ARGS'],
        'one installer start');
      assert.equal(env.service.requests.filter((r) => r.path === '/releases/once.zip').length, 1, 'one download');
      assert.equal(env.service.requests.filter((r) => r.path === '/downloads/windows/latest.json').length, 1,
        'one update check');
    }, { TW_INSTALLER_LOG: log });
  } finally {
    env.service.files.clear();
    env.service.manifest = { status: 204, body: '' };
  }
});
