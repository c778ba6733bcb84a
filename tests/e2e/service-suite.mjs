// Shared set-up of the end-to-end suites that run the client built against
// the fake service: one Xvfb display and one fake service per suite, and a
// fresh client (with a private home) per test.
import { before, after } from 'node:test';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { FakeService } from './fake-service.mjs';
import {
  startXvfb, startClient, closeClient, windowBox, x11, installHandoffRecorder, readLines,
} from './harness.mjs';

export { windowBox } from './harness.mjs';

export const PORT = Number(process.env.TW_SITE_PORT);
export const ASSETS = process.env.TW_E2E_ASSETS;
export const SITE = `https://localhost:${PORT}`;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The offline page's primary blue (dark and light palettes).
export const BLUE = '5D98F8,2563EB';

// Registers the suite's set-up; the returned object holds `xvfb` and `service`
// once the suite has started. With startService false the tests start and
// stop the service themselves.
export function useServiceSuite({ startService = true } = {}) {
  const env = { xvfb: undefined, service: undefined };
  before(async () => {
    env.xvfb = await startXvfb();
    env.service = new FakeService({
      port: PORT, certFile: path.join(ASSETS, 'cert.pem'), keyFile: path.join(ASSETS, 'key.pem'),
    });
    if (startService) await env.service.start();
  });
  after(async () => {
    await env.service?.stop();
    await env.xvfb?.stop();
  });
  return env;
}

// Runs `body(client, handoffs)` with a new client on the suite's display,
// then closes its window and makes sure every process of it has ended.
// `handoffs()` lists the addresses the client handed to the system.
// `prepare({ home })` may add to the client's environment (files in its home
// among it); `wrap` runs it inside another network namespace (a ship's).
export async function withClient(env, body, { environment = {}, home, prepare, wrap } = {}) {
  env.service.reset();
  let log;
  const client = startClient({
    display: env.xvfb.display,
    env: environment,
    home,
    wrap,
    prepare: (c) => {
      log = installHandoffRecorder(c);
      return { TW_HANDOFF_LOG: log, ...(prepare ? prepare(c) : {}) };
    },
  });
  try {
    await body(client, () => readLines(log));
  } finally {
    await closeClient(env.xvfb.display, client);
  }
}

// The left end of the offline notice's first blue button ("Open sign-in
// page" when the network wants a sign-in, else "Open downloads", or "Retry"
// when the downloads bounced), once the page is drawn.
export async function firstNoticeButton(display) {
  const { w, x, y } = await windowBox(display);
  const deadline = Date.now() + 30000;
  for (;;) {
    const found = await x11(display, 'first', String(x + 240), String(y + 60), String(w - 240), '320', BLUE)
      .catch(() => undefined);
    if (found) return found.split(' ').map(Number);
    if (Date.now() > deadline) throw new Error('no button of the offline notice on screen');
    await sleep(250);
  }
}

// The Base64 of a minisign signature file made with the test key.
export function signRelease(file, version) {
  const comment = `timestamp:1797300000\tfile:${path.basename(file)}\tversion:${version}`;
  execFileSync('minisign', ['-S', '-s', path.join(ASSETS, 'update.key'), '-m', file, '-t', comment],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  return readFileSync(`${file}.minisig`).toString('base64');
}

// The service's manifest offers `version` at `url`.
export function offerRelease(service, version, url, signature) {
  service.manifest = {
    status: 200,
    body: JSON.stringify({ version, notes: 'Test release', pub_date: '2026-12-15T10:00:00Z',
      platforms: { 'windows-x86_64': { url, signature } } }),
  };
}

// A release archive in `work` holding a note and a test installer that
// records, one per line, the arguments it was started with in the file named
// by TW_INSTALLER_LOG.
export function makeRelease(work, name) {
  const dir = mkdtempSync(path.join(work, 'release-'));
  const installer = path.join(dir, 'Tide-Wise_1.0.3_x64-setup.exe');
  writeFileSync(installer, '#!/bin/sh\nprintf "%s\\n" "$@" > "$TW_INSTALLER_LOG"\n');
  chmodSync(installer, 0o755);
  writeFileSync(path.join(dir, 'README.txt'), 'Tide-Wise 1.0.3\n');
  const archive = path.join(work, name);
  execFileSync('zip', ['-q', '-j', archive, path.join(dir, 'README.txt'), installer]);
  return archive;
}

// Runs `body(client, log)` with a client whose stand-in installer records its
// arguments in `log`; afterwards the service offers no update again.
export async function withInstallerClient(env, work, body) {
  const log = path.join(work, `installer-${Date.now()}.log`);
  try {
    await withClient(env, (client) => body(client, log), { environment: { TW_INSTALLER_LOG: log } });
  } finally {
    env.service.files.clear();
    env.service.holds.clear();
    env.service.manifest = { status: 204, body: '' };
  }
}
