// The release tool publishes, the real client installs: tide-wise-release
// signs a release archive with the test key and writes the update manifest;
// the fake service serves that manifest as the tool wrote it; the client
// offers, verifies and starts the release's installer and ends with status 0.
// A release file changed after signing is refused by the tool's verify and by
// the client alike.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { withTimeout } from './harness.mjs';
import {
  ASSETS, SITE, makeRelease, sleep, useServiceSuite, withInstallerClient,
} from './service-suite.mjs';

const TOOL = process.env.TW_RELEASE_TOOL;

const env = useServiceSuite();
let work;
before(() => {
  assert.ok(TOOL, 'TW_RELEASE_TOOL names the release tool');
  work = mkdtempSync(path.join(tmpdir(), 'tw-release-'));
});
after(() => { if (work) rmSync(work, { recursive: true, force: true }); });

// Runs the release tool in the work folder; never with a terminal.
function tool(...args) {
  const run = spawnSync(TOOL, args, { cwd: work, stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' });
  return { status: run.status, stdout: run.stdout, stderr: run.stderr };
}

// Signs the archive and writes the manifest for it with the tool, as a maintainer would.
function publish(archive, manifestName) {
  const name = path.basename(archive);
  const signed = tool('sign', '--secret-key', path.join(ASSETS, 'update.key'), '--version', '1.0.3', name);
  assert.equal(signed.status, 0, signed.stderr);
  const written = tool('manifest', '--url', `${SITE}/releases/${name}`, '--signature', `${name}.minisig`,
    '--notes', 'Test release', '--pub-date', '2026-12-15T10:00:00Z', manifestName);
  assert.equal(written.status, 0, written.stderr);
  return readFileSync(path.join(work, manifestName), 'utf8');
}

const runClient = (body) => withInstallerClient(env, work, body);

test('a release signed and announced by the release tool is verified and installed by the client', async () => {
  const archive = makeRelease(work, 'Tide-Wise-1.0.3.zip');
  const manifest = publish(archive, 'latest.json');

  // What the tool wrote: the platforms form with both of the client's keys, and
  // a signature that minisign itself accepts.
  const json = JSON.parse(manifest);
  assert.equal(json.version, '1.0.3');
  assert.deepEqual(Object.keys(json.platforms), ['windows-x86_64-nsis', 'windows-x86_64']);
  const signatureText = Buffer.from(json.platforms['windows-x86_64-nsis'].signature, 'base64').toString('utf8');
  assert.equal(signatureText, readFileSync(`${archive}.minisig`, 'utf8'));
  assert.match(signatureText.split('\n')[2], /^trusted comment: timestamp:\d+\tfile:Tide-Wise-1\.0\.3\.zip\tversion:1\.0\.3$/);
  execFileSync('minisign', ['-V', '-q', '-p', path.join(ASSETS, 'update.pub'), '-m', archive]);

  // The tool's verify, with the key file and with the key built into this build.
  for (const keyArgs of [['--public-key', path.join(ASSETS, 'update.pub')], []]) {
    const verified = tool('verify', '--manifest', 'latest.json', ...keyArgs, 'Tide-Wise-1.0.3.zip');
    assert.equal(verified.status, 0, verified.stderr);
    assert.match(verified.stderr, /OK: .*version 1\.0\.3.*"windows-x86_64-nsis"/);
  }

  env.service.manifest = { status: 200, body: manifest };
  env.service.files.set('/releases/Tide-Wise-1.0.3.zip', { body: readFileSync(archive) });
  await runClient(async (client, log) => {
    const exit = await withTimeout(client.exited, 60000, 'exit after starting the installer');
    assert.deepEqual(exit, { code: 0, signal: null }, client.stderr);
    assert.ok(env.service.requests.find((r) => r.path === '/downloads/windows/latest.json'), 'the manifest was asked for');
    const download = env.service.requests.find((r) => r.path === '/releases/Tide-Wise-1.0.3.zip');
    assert.ok(download, 'the release named by the manifest was downloaded');
    assert.equal(download.headers.accept, 'application/octet-stream');
    const deadline = Date.now() + 5000;
    while (!existsSync(log) && Date.now() < deadline) await sleep(100);
    assert.deepEqual(readFileSync(log, 'utf8').split('\n').filter(Boolean), ['/P', '/UPDATE', '/R', '/ARGS']);
  });
});

test('a release changed after the tool signed it is refused by the tool\'s verify and by the client', async () => {
  const archive = makeRelease(work, 'Tide-Wise-1.0.3-changed.zip');
  const manifest = publish(archive, 'changed.json');
  const bytes = readFileSync(archive);
  bytes[bytes.length - 30] ^= 0x01;  // one changed byte after signing
  writeFileSync(archive, bytes);

  const verified = tool('verify', '--manifest', 'changed.json', 'Tide-Wise-1.0.3-changed.zip');
  assert.equal(verified.status, 1, verified.stderr);
  assert.match(verified.stderr, /error: the client would refuse .*signature does not verify/);

  env.service.manifest = { status: 200, body: manifest };
  env.service.files.set('/releases/Tide-Wise-1.0.3-changed.zip', { body: bytes });
  await runClient(async (client, log) => {
    await env.service.waitForReport((r) => r.href === `${SITE}/app/start`, 30000);
    assert.ok(env.service.requests.find((r) => r.path === '/releases/Tide-Wise-1.0.3-changed.zip'), 'it was downloaded');
    assert.equal(existsSync(log), false, 'the installer never ran');
    assert.equal(client.child.exitCode, null, 'the client keeps running');
  });
});
