// The real client updates itself at start: the fake service offers a newer
// release signed with the test key; the window shows the updating page while
// the release downloads, the installer is started with the expected arguments
// and the client ends with status 0. A bad signature or a failed download
// opens the service's start address; no update leaves the boot page's choice.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { x11, waitForPixel, withTimeout, artifactPath } from './harness.mjs';
import {
  ASSETS, SITE, makeRelease, offerRelease, signRelease, sleep, useServiceSuite, withInstallerClient,
} from './service-suite.mjs';

const env = useServiceSuite();
let work;
before(() => { work = mkdtempSync(path.join(tmpdir(), 'tw-update-')); });
after(() => rmSync(work, { recursive: true, force: true }));

const sign = signRelease;
const offer = (version, url, signature) => offerRelease(env.service, version, url, signature);

const runClient = (body) => withInstallerClient(env, work, body);

test('an offered release is shown as updating, verified, and its installer started; the client exits 0', async () => {
  const archive = makeRelease(work, 'good.zip');
  env.service.files.set('/releases/good.zip', { body: readFileSync(archive) });
  offer('1.0.3', `${SITE}/releases/good.zip`, sign(archive, '1.0.3'));
  // The manifest is answered once the service page is up, and the download is
  // held until the updating page has replaced it.
  let showService;
  env.service.holds.set('/downloads/windows/latest.json', new Promise((r) => { showService = r; }));
  let releaseDownload;
  env.service.holds.set('/releases/good.zip', new Promise((r) => { releaseDownload = r; }));
  await runClient(async (client, log) => {
    await env.service.waitForReport((r) => r.href === `${SITE}/app/`);
    const geometry = (await x11(env.xvfb.display, 'find', 'Tide-Wise', '5000')).split(' ').map(Number);
    const [w, h, x, y] = geometry;
    await waitForPixel(env.xvfb.display, x + w - 20, y + h - 20, '123456');  // the service page
    showService();
    await waitForPixel(env.xvfb.display, x + w - 20, y + h - 20, '0B1220');  // the updating page
    await x11(env.xvfb.display, 'screenshot', artifactPath('updating-window.png'));
    const manifest = env.service.requests.find((r) => r.path === '/downloads/windows/latest.json');
    assert.equal(manifest.headers.accept, 'application/json');
    assert.match(manifest.headers['user-agent'], /^[\w.-]+\/\d+\.\d+\.\d+$/);
    releaseDownload();

    const exit = await withTimeout(client.exited, 30000, 'exit after starting the installer');
    assert.deepEqual(exit, { code: 0, signal: null }, client.stderr);
    const download = env.service.requests.find((r) => r.path === '/releases/good.zip');
    assert.equal(download.headers.accept, 'application/octet-stream');
    const deadline = Date.now() + 5000;
    while (!existsSync(log) && Date.now() < deadline) await sleep(100);
    assert.deepEqual(readFileSync(log, 'utf8').split('\n').filter(Boolean), ['/P', '/UPDATE', '/R', '/ARGS']);
  });
});

test('a release whose signature does not verify is not installed; the window opens the start address', async () => {
  const archive = makeRelease(work, 'tampered.zip');
  const signature = sign(archive, '1.0.3');
  const bytes = readFileSync(archive);
  bytes[bytes.length - 30] ^= 0x01;  // one changed byte after signing
  env.service.files.set('/releases/tampered.zip', { body: bytes });
  offer('1.0.3', `${SITE}/releases/tampered.zip`, signature);
  await runClient(async (client, log) => {
    await env.service.waitForReport((r) => r.href === `${SITE}/app/start`, 30000);
    assert.equal(existsSync(log), false, 'the installer never ran');
    assert.equal(client.child.exitCode, null, 'the client keeps running');
  });
});

test('a download that fails opens the start address', async () => {
  const archive = makeRelease(work, 'missing.zip');
  offer('1.0.3', `${SITE}/releases/missing.zip`, sign(archive, '1.0.3'));
  await runClient(async () => {
    await env.service.waitForReport((r) => r.href === `${SITE}/app/start`, 30000);
    const download = env.service.requests.find((r) => r.path === '/releases/missing.zip');
    assert.ok(download, 'the download was tried and answered 404');
  });
});

test('no newer release, or a manifest that never answers, leaves the boot page\'s choice alone', async () => {
  for (const manifest of [{ status: 200, body: JSON.stringify({ version: '1.0.2', url: `${SITE}/x`, signature: 'x' }) },
    { status: 204, body: '' }, { hang: true }]) {
    env.service.manifest = manifest;
    await runClient(async () => {
      await env.service.waitForReport((r) => r.href === `${SITE}/app/`);
      await env.service.waitForRequest((r) => r.path === '/downloads/windows/latest.json');
      await sleep(2500);
      assert.deepEqual(env.service.reports.map((r) => r.href), [`${SITE}/app/`], JSON.stringify(manifest));
    });
  }
});
