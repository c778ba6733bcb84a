// Updates over a link that breaks: the fake service cuts the release download
// at chosen offsets, honours or ignores ranges and changes its validators.
// The real client continues within a run and on the next start, starts over
// when the server's answer does not continue what is on disk, removes what
// fails verification, and shows the download's progress on the updating page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync, chmodSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { x11, waitForPixel, withTimeout, artifactPath } from './harness.mjs';
import { ASSETS, SITE, sleep, useServiceSuite, withClient } from './service-suite.mjs';

const env = useServiceSuite();
let work;
before(() => { work = mkdtempSync(path.join(tmpdir(), 'tw-resume-')); });
after(() => rmSync(work, { recursive: true, force: true }));

// A signed release archive of about `size` bytes: the recording installer and
// incompressible padding, so that the download takes a while.
function bigRelease(name, size, version = '1.0.3') {
  const dir = mkdtempSync(path.join(work, 'release-'));
  const installer = path.join(dir, 'Tide-Wise_1.0.3_x64-setup.exe');
  writeFileSync(installer, '#!/bin/sh\nprintf "%s\\n" "$@" > "$TW_INSTALLER_LOG"\n');
  chmodSync(installer, 0o755);
  writeFileSync(path.join(dir, 'padding.bin'), randomBytes(size));
  const archive = path.join(work, name);
  execFileSync('zip', ['-q', '-0', '-j', archive, installer, path.join(dir, 'padding.bin')]);
  const comment = `timestamp:1797300000\tfile:${name}\tversion:${version}`;
  execFileSync('minisign', ['-S', '-s', path.join(ASSETS, 'update.key'), '-m', archive, '-t', comment],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  return { body: readFileSync(archive), signature: readFileSync(`${archive}.minisig`).toString('base64') };
}

function offer(version, file, signature) {
  env.service.manifest = {
    status: 200,
    body: JSON.stringify({ version, pub_date: '2026-12-15T10:00:00Z',
      platforms: { 'windows-x86_64': { url: `${SITE}${file}`, signature } } }),
  };
}

// One start of the client with a cache folder that outlives it; resolves to
// 'installed' (the installer ran, exit 0) or 'start' (the window opened /app/start).
async function runOnce(cache, body) {
  const log = path.join(work, `installer-${Date.now()}.log`);
  let outcome;
  await withClient(env, async (client) => {
    if (body) await body(client);
    const installed = client.exited.then(() => 'installed');
    const failed = env.service.waitForReport((r) => r.href === `${SITE}/app/start`, 60000).then(() => 'start');
    outcome = await withTimeout(Promise.race([installed, failed]), 60000, 'the update to end');
    if (outcome === 'installed') {
      assert.deepEqual(await client.exited, { code: 0, signal: null }, client.stderr);
      const deadline = Date.now() + 5000;
      while (!existsSync(log) && Date.now() < deadline) await sleep(100);
      assert.deepEqual(readFileSync(log, 'utf8').split('\n').filter(Boolean), ['/P', '/UPDATE', '/R', '/ARGS']);
    }
  }, { environment: { TW_INSTALLER_LOG: log, XDG_CACHE_HOME: cache } });
  return outcome;
}

const partialFile = (cache) => path.join(cache, 'com.tidewise.app', 'update', 'release.part');
const servedBytes = (file) => env.service.served.filter((s) => s.path === file).reduce((n, s) => n + s.bytes, 0);
const figures = [];
after(() => { if (figures.length) writeFileSync(artifactPath('update-resume-figures.txt'), figures.join('\n') + '\n'); });

function freshCache() {
  const cache = mkdtempSync(path.join(work, 'cache-'));
  mkdirSync(cache, { recursive: true });
  return cache;
}

// Serves `release` at `file` with a first run that is cut at `fraction`
// and cannot continue; returns the cache holding the partial download.
async function cutRun(file, release, fraction, extra = {}) {
  const cache = freshCache();
  const at = Math.floor(release.body.length * fraction);
  // The second request (the run's own continuation) is cut before its first byte.
  env.service.files.set(file, { body: release.body, etag: '"r1"', ranges: true, cuts: [at, at], ...extra });
  offer('1.0.3', file, release.signature);
  assert.equal(await runOnce(cache), 'start');
  assert.equal(statSync(partialFile(cache)).size, at, 'the partial download stays for the next start');
  return { cache, at };
}

function cleanUp() {
  env.service.files.clear();
  env.service.holds.clear();
  env.service.served = [];
  env.service.manifest = { status: 204, body: '' };
}

test('a cut at 50 % within a run is continued with a range request and installs', async () => {
  const release = bigRelease('half.zip', 3_000_000);
  const file = '/releases/half.zip';
  const half = Math.floor(release.body.length / 2);
  env.service.files.set(file, { body: release.body, etag: '"r1"', ranges: true, cuts: [half] });
  offer('1.0.3', file, release.signature);
  try {
    assert.equal(await runOnce(freshCache()), 'installed');
    const answers = env.service.served.filter((s) => s.path === file);
    assert.deepEqual(answers.map((s) => [s.status, s.range, s.ifRange]),
      [[200, undefined, undefined], [206, `bytes=${half}-`, '"r1"']]);
    const total = servedBytes(file);
    assert.ok(total <= release.body.length * 1.02, `${total} bytes served for ${release.body.length}`);
    figures.push(`cut at 50 % within a run: ${total} bytes served for a ${release.body.length}-byte release ` +
                 `(${(total / release.body.length).toFixed(4)} x)`);
  } finally { cleanUp(); }
});

test('a cut at 90 %, then a new start: the second run continues from the partial size and installs', async () => {
  const release = bigRelease('ninety.zip', 3_000_000);
  const file = '/releases/ninety.zip';
  try {
    const { cache, at } = await cutRun(file, release, 0.9);
    env.service.files.set(file, { body: release.body, etag: '"r1"', ranges: true });
    assert.equal(await runOnce(cache), 'installed');
    const last = env.service.served.filter((s) => s.path === file).at(-1);
    assert.deepEqual([last.status, last.range, last.bytes], [206, `bytes=${at}-`, release.body.length - at]);
    const total = servedBytes(file);
    assert.ok(total <= release.body.length * 1.02, `${total} bytes served for ${release.body.length}`);
    figures.push(`cut once at 90 %, resumed on the next start: ${total} bytes served in all for a ` +
                 `${release.body.length}-byte release (${(total / release.body.length).toFixed(4)} x)`);
    assert.equal(existsSync(partialFile(cache)), false, 'an installed release leaves no partial file');
  } finally { cleanUp(); }
});

test('a server that ignores Range, or whose validators changed, gets a fresh download that installs', async () => {
  const release = bigRelease('again.zip', 1_000_000);
  const file = '/releases/again.zip';
  for (const [why, next] of [['Range ignored', { ranges: false, etag: '"r1"' }],
    ['validators changed', { ranges: true, etag: '"r2"' }]]) {
    try {
      const { cache, at } = await cutRun(file, release, 0.5);
      env.service.files.set(file, { body: release.body, ...next });
      assert.equal(await runOnce(cache), 'installed', why);
      const last = env.service.served.filter((s) => s.path === file).at(-1);
      assert.deepEqual([last.status, last.range, last.bytes], [200, `bytes=${at}-`, release.body.length], why);
    } finally { cleanUp(); }
  }
});

test('a byte of the partial file flipped between runs: verification fails, the file goes, the next start downloads afresh', async () => {
  const release = bigRelease('flipped.zip', 1_000_000);
  const file = '/releases/flipped.zip';
  try {
    const { cache, at } = await cutRun(file, release, 0.5);
    const bytes = readFileSync(partialFile(cache));
    bytes[1000] ^= 0x01;
    writeFileSync(partialFile(cache), bytes);
    env.service.files.set(file, { body: release.body, etag: '"r1"', ranges: true });
    assert.equal(await runOnce(cache), 'start');
    assert.equal(env.service.served.at(-1).range, `bytes=${at}-`);
    assert.equal(existsSync(partialFile(cache)), false, 'the partial file is removed');
    assert.equal(await runOnce(cache), 'installed');
    assert.deepEqual([env.service.served.at(-1).status, env.service.served.at(-1).range], [200, undefined]);
  } finally { cleanUp(); }
});

test('a different release offered: the old partial file is removed', async () => {
  const release = bigRelease('old.zip', 1_000_000);
  try {
    const { cache } = await cutRun('/releases/old.zip', release, 0.5);
    const newer = bigRelease('new.zip', 1_000_000, '1.0.4');
    offer('1.0.4', '/releases/missing.zip', newer.signature);  // its download answers 404
    assert.equal(await runOnce(cache), 'start');
    assert.equal(existsSync(partialFile(cache)), false);
    assert.ok(env.service.requests.some((r) => r.path === '/releases/missing.zip' && !r.headers.range));
  } finally { cleanUp(); }
});

test('the updating page shows the download\'s progress line', async () => {
  const release = bigRelease('slow.zip', 1_500_000);
  const file = '/releases/slow.zip';
  env.service.files.set(file, { body: release.body, etag: '"r1"', ranges: true, rate: 150_000 });
  offer('1.0.3', file, release.signature);
  try {
    assert.equal(await runOnce(freshCache(), async () => {
      const [w, h, x, y] = (await x11(env.xvfb.display, 'find', 'Tide-Wise', '10000')).split(' ').map(Number);
      await waitForPixel(env.xvfb.display, x + w - 20, y + h - 20, '0B1220');  // the updating page
      // The band under the paragraph, where the line appears.
      const band = [x + w / 2 - 220, y + h / 2 + 70, 440, 50].map((n) => String(Math.round(n)));
      const deadline = Date.now() + 15000;
      let others = 0;
      while (Date.now() < deadline && others === 0) {
        others = Number(await x11(env.xvfb.display, 'others', ...band, '0B1220'));
        if (others === 0) await sleep(200);
      }
      assert.ok(others > 0, 'the progress line appears under the text');
      await sleep(1500);
      await x11(env.xvfb.display, 'screenshot', artifactPath('updating-progress-window.png'));
    }), 'installed');
  } finally { cleanUp(); }
});

test('the first progress line, asked for before the updating page has loaded, is on that page', async () => {
  // The download's answer is held: the only line for the first 10 s is the
  // first one, written while the boot page was still on screen.
  const release = bigRelease('held.zip', 200_000);
  const file = '/releases/held.zip';
  env.service.files.set(file, { body: release.body, etag: '"h1"' });
  let answer;
  env.service.holds.set(file, new Promise((resolve) => { answer = resolve; }));
  offer('1.0.3', file, release.signature);
  try {
    assert.equal(await runOnce(freshCache(), async () => {
      const [w, h, x, y] = (await x11(env.xvfb.display, 'find', 'Tide-Wise', '10000')).split(' ').map(Number);
      await waitForPixel(env.xvfb.display, x + w - 20, y + h - 20, '0B1220');  // the updating page
      const shownAt = Date.now();
      const band = [x + w / 2 - 220, y + h / 2 + 70, 440, 50].map((n) => String(Math.round(n)));
      let others = 0;
      while (Date.now() - shownAt < 6000 && others === 0) {
        others = Number(await x11(env.xvfb.display, 'others', ...band, '0B1220'));
        if (others === 0) await sleep(200);
      }
      await x11(env.xvfb.display, 'screenshot', artifactPath('updating-first-line.png'));
      answer();
      assert.ok(others > 0, 'the first line is written again once the updating page has loaded');
    }), 'installed');
  } finally {
    answer?.();
    cleanUp();
  }
});
