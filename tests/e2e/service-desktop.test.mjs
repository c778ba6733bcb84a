// The window behaves as a desktop program: new-window requests follow the
// navigation policy and never make a second window, downloads land in the
// Downloads folder beside what is there and are announced, the keys reload
// and zoom, and a start-up failure is shown to the person.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { x11, startClient, withTimeout, artifactPath } from './harness.mjs';
import { PORT, SITE, sleep, useServiceSuite, withClient } from './service-suite.mjs';

const env = useServiceSuite();
const OTHER = `https://127.0.0.2:${PORT}`;

// Until `check()` holds (polled), or fails after `ms`.
async function eventually(check, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
    await sleep(200);
  }
}

// The viewable top-level windows of the display, by title.
async function windows() {
  return (await x11(env.xvfb.display, 'windows')).split('\n').filter((t) => t !== '');
}

// A page script that reports every key typed and then runs `actions[key]()`
// (a real key press is a user gesture: pages may open windows only from
// one); it also reports when it is shown and when its zoom changes (its
// device pixel ratio or its width in CSS pixels).
function onKeys(actions) {
  return `<script>
    function tell(what) {
      fetch('/report', { method: 'POST', body: JSON.stringify(Object.assign({ at: location.href,
        dpr: window.devicePixelRatio, width: window.innerWidth }, what)) });
    }
    var actions = {${Object.entries(actions).map(([k, f]) => `'${k}': ${f}`).join(', ')}};
    document.addEventListener('keydown', function (e) { tell({ key: e.key }); if (actions[e.key]) actions[e.key](); });
    var zoom = window.devicePixelRatio + 'x' + window.innerWidth;
    setInterval(function () {
      var now = window.devicePixelRatio + 'x' + window.innerWidth;
      if (now !== zoom) { zoom = now; tell({ resized: true }); }
    }, 100);
    window.addEventListener('pageshow', function (e) { tell({ shown: true, persisted: e.persisted }); });
  </script>`;
}

// Waits for the page at `address` to be shown; a slow start (a loaded
// machine, the sanitizers) gets 40 s, and a failure shows the client's log.
async function shown(client, address) {
  try {
    return await env.service.waitForReport((r) => r.at === address && r.shown, 40000);
  } catch (e) {
    throw new Error(`${e.message}: ${address} was not shown; log:\n${client.stderr}`);
  }
}

async function typeKeys(keys) {
  await x11(env.xvfb.display, 'key', 'Tide-Wise', keys);
}

test('new-window links and window.open: other hosts are handed over, the site loads in the one window', async () => {
  env.service.pages.set('/app/', `
    <a id="blank-other" target="_blank" href="${OTHER}/popup?x=1">other host, new window</a>
    <a id="blank-site" target="_blank" href="/app/target?z=3">the site, new window</a>
    ${onKeys({
      1: `function () { window.open('${OTHER}/opened?y=2'); }`,
      2: "function () { document.getElementById('blank-other').click(); }",
      3: "function () { document.getElementById('blank-site').click(); }",
    })}`);
  env.service.pages.set('/app/target', onKeys({ 4: "function () { window.open('/app/opened?w=4', 'other'); }" }));
  try {
    await withClient(env, async (client, handoffs) => {
      await shown(client, `${SITE}/app/`);
      assert.deepEqual(await windows(), ['Tide-Wise']);

      await typeKeys('1');
      await eventually(() => handoffs().length === 1, 10000, 'window.open handed over');
      await typeKeys('2');
      await eventually(() => handoffs().length === 2, 10000, 'target=_blank handed over');
      assert.deepEqual(handoffs(), [`${OTHER}/opened?y=2`, `${OTHER}/popup?x=1`]);
      assert.deepEqual(await windows(), ['Tide-Wise']);

      // The site's own addresses load in the main window.
      await typeKeys('3');
      await shown(client, `${SITE}/app/target?z=3`);
      await typeKeys('4');
      await env.service.waitForReport((r) => r.href === `${SITE}/app/opened?w=4`);
      await sleep(1000);
      assert.deepEqual(await windows(), ['Tide-Wise'], 'one window at all times');
      assert.equal(handoffs().length, 2);
      assert.deepEqual(env.service.requests.filter((r) => r.local === '127.0.0.2').map((r) => r.url), [],
        'nothing is requested from the host handed over');
      const logged = client.events.filter((e) => /navigation: new window /.test(e.text)).map((e) => e.text);
      assert.equal(logged.length, 2, client.stderr);
      await x11(env.xvfb.display, 'screenshot', artifactPath('new-window-requests.png'));
    });
  } finally {
    env.service.pages.delete('/app/');
    env.service.pages.delete('/app/target');
  }
});

test('attachments land in the Downloads folder beside a file of the same name, and the window says so', async () => {
  const pdf = '%PDF-1.4\n% Tide-Wise test attachment\n';
  env.service.files.set('/files/notes.pdf', {
    body: Buffer.from(pdf), type: 'application/pdf', disposition: 'attachment; filename="notes.pdf"',
  });
  env.service.pages.set('/app/', `<a id="notes" href="/files/notes.pdf">notes</a>
    ${onKeys({ d: "function () { document.getElementById('notes').click(); }" })}`);
  // The test's home: a Downloads folder named by the user's folder settings,
  // holding the reader's own notes.pdf.
  const home = mkdtempSync(path.join(tmpdir(), 'tw-e2e-'));
  const downloads = path.join(home, 'Downloads');
  mkdirSync(downloads, { recursive: true });
  writeFileSync(path.join(downloads, 'notes.pdf'), 'the reader\'s own notes\n');
  mkdirSync(path.join(home, 'config'), { recursive: true });
  writeFileSync(path.join(home, 'config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  try {
    await withClient(env, async (client) => {
      await shown(client, `${SITE}/app/`);
      await typeKeys('d');
      await client.waitForEvent(/download: saved .*\/Downloads\/notes \(1\)\.pdf$/);
      await client.waitForEvent(/download: notice shown for notes \(1\)\.pdf$/);
      await sleep(500);
      await x11(env.xvfb.display, 'screenshot', artifactPath('download-notice.png'));
      await typeKeys('d');
      await client.waitForEvent(/download: saved .*\/Downloads\/notes \(2\)\.pdf$/);
      assert.deepEqual(await windows(), ['Tide-Wise']);
      assert.deepEqual(readdirSync(downloads).sort(), ['notes (1).pdf', 'notes (2).pdf', 'notes.pdf']);
      assert.equal(readFileSync(path.join(downloads, 'notes.pdf'), 'utf8'), 'the reader\'s own notes\n');
      assert.equal(readFileSync(path.join(downloads, 'notes (1).pdf'), 'utf8'), pdf);
      assert.equal(readFileSync(path.join(downloads, 'notes (2).pdf'), 'utf8'), pdf);
      // The page stays on screen: a download replaces nothing and is no failed load.
      assert.ok(!client.events.some((e) => /navigation: (stalled|unreachable)/.test(e.text)), client.stderr);
    }, { home });
  } finally {
    env.service.files.delete('/files/notes.pdf');
    env.service.pages.delete('/app/');
    rmSync(home, { recursive: true, force: true });
  }
});

test('F5 and Ctrl+R reload through the service, Ctrl + and Ctrl+wheel zoom, Ctrl 0 resets, Alt+Left goes back', async () => {
  env.service.pages.set('/app/', `<a id="next" href="/app/next">next</a>
    ${onKeys({ n: "function () { document.getElementById('next').click(); }" })}`);
  env.service.pages.set('/app/next', onKeys({}));
  try {
    await withClient(env, async (client) => {
      await shown(client, `${SITE}/app/`);
      const loads = () => env.service.requests.filter((r) => r.path === '/app/').length;
      const before = loads();
      await typeKeys('ctrl+r');
      await eventually(() => loads() === before + 1, 10000, 'Ctrl+R reloads');
      await sleep(1500);
      await typeKeys('F5');
      await eventually(() => loads() === before + 2, 10000, 'F5 reloads');

      // Zoom: the page sees its CSS pixels grow.
      await sleep(1000);
      env.service.reports = [];
      const base = await (async () => { await typeKeys('z'); return env.service.waitForReport((r) => r.key === 'z'); })();
      await typeKeys('ctrl+equal');
      const zoomed = await env.service.waitForReport((r) => r.resized && (r.dpr > base.dpr || r.width < base.width));
      await x11(env.xvfb.display, 'wheel', 'Tide-Wise', 'up', 'ctrl');
      await env.service.waitForReport((r) => r.resized && (r.dpr > zoomed.dpr || r.width < zoomed.width));
      await typeKeys('ctrl+0');
      await env.service.waitForReport((r) => r.resized && r.dpr === base.dpr && r.width === base.width);

      // Back: a history move the policy decides like any navigation.
      await typeKeys('n');
      await shown(client, `${SITE}/app/next`);
      env.service.reports = [];
      await typeKeys('alt+Left');
      await shown(client, `${SITE}/app/`);
      await typeKeys('alt+Right');
      await shown(client, `${SITE}/app/next`);
    });
  } finally {
    env.service.pages.delete('/app/');
    env.service.pages.delete('/app/next');
  }
});

test('a start-up failure is shown in a dialog; closing it ends the program with 101', async () => {
  // The cache folder is a file: the navigation policy's rules cannot be stored, and the window cannot be made.
  const client = startClient({
    display: env.xvfb.display,
    prepare: ({ home }) => {
      writeFileSync(path.join(home, 'not-a-folder'), '');
      return { XDG_CACHE_HOME: path.join(home, 'not-a-folder') };
    },
  });
  try {
    await client.waitForEvent(/^Failed to setup app: /);
    await x11(env.xvfb.display, 'find', 'Tide-Wise', '20000');
    await sleep(1000);
    assert.equal(client.child.exitCode, null, 'the program waits for the person');
    assert.deepEqual(await windows(), ['Tide-Wise']);
    const shot = artifactPath('startup-failure-dialog.png');
    await x11(env.xvfb.display, 'screenshot', shot);
    if (process.env.TW_DIALOG_SCREENSHOT) copyFileSync(shot, process.env.TW_DIALOG_SCREENSHOT);
    await x11(env.xvfb.display, 'close', 'Tide-Wise');
    const exit = await withTimeout(client.exited, 15000, 'exit after the dialog');
    assert.deepEqual(exit, { code: 101, signal: null }, client.stderr);
  } finally {
    await client.stop();
  }
});
