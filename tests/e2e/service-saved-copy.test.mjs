// Studying at sea: the service's application keeps a saved copy of its pages
// (a service worker with its cache). Once it has loaded online, the copy
// opens with the service refused or lost, from the offline page's "Open
// downloads" or the panel's "Open downloaded topics", from the boot page
// itself when the link hangs, or after a while on the offline page; a link
// inside the copy opens its page, and the copy stays on screen although the
// connectivity probe keeps failing: a page that was answered is never
// replaced by the offline page. What the site keeps lives in the data folder,
// none of it in the cache folder, and the copy answers the crash recovery's
// reload too. A page the copy does not keep brings back the ordinary offline
// page, downloads still on offer; without a saved copy the offline page says
// the downloads did not open.
//
// One online run makes the profile; each scenario starts cold from a copy of
// it on a display of its own, and the scenarios of one failure run side by
// side.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { x11, artifactPath, startLostListener, startXvfb, startClient, withTimeout } from './harness.mjs';
import {
  BLUE, PORT, SITE, firstNoticeButton, sleep, useServiceSuite, windowBox, withClient,
} from './service-suite.mjs';
import { SAVED_COPY } from './fake-service.mjs';

const env = useServiceSuite({ startService: false });
const OFFLINE = /navigation: apply load local tidewise:\/\/tidewise\.localhost\/offline\/index\.html/;
const HOLD_MS = 60000;
const APP_ID = 'com.tidewise.app';
// The account button's gold.
const GOLD = 'C8A44A';
const { colours } = SAVED_COPY;

let profile;  // the home of the online run
const work = mkdtempSync(path.join(tmpdir(), 'tw-saved-copy-'));
after(() => rmSync(work, { recursive: true, force: true }));

// Every path under `dir` (relative), sockets and other special files left out.
function tree(dir) {
  const out = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const full = path.join(d, name);
      const st = lstatSync(full);
      out.push(path.relative(dir, full));
      if (st.isDirectory()) walk(full);
    }
  };
  walk(dir);
  return out;
}

// A new home holding the online run's profile (data and cache folders).
// Private, like the home a client gets from startClient: it is also the
// client's runtime folder, where one running copy per user is told apart, and
// the scenarios run side by side as users of their own.
function copyOfProfile(name) {
  const home = path.join(work, name);
  mkdirSync(home, { mode: 0o700 });
  for (const part of ['data', 'cache', 'config']) {
    cpSync(path.join(profile, part), path.join(home, part), {
      recursive: true,
      filter: (source) => { const st = lstatSync(source); return st.isDirectory() || st.isFile() || st.isSymbolicLink(); },
    });
  }
  return home;
}

// The web-content processes of a client (its own process group).
function webProcesses(client) {
  const out = execFileSync('ps', ['-o', 'pid=,comm=', '-g', String(client.child.pid)], { encoding: 'utf8' });
  const pids = out.split('\n').map((l) => l.trim().split(/\s+/))
    .filter(([, comm]) => comm === 'WebKitWebProces' || comm === 'WebKitWebProcess').map(([pid]) => Number(pid));
  assert.ok(pids.length > 0, 'the client has a web-content process');
  return pids;
}

// The colour in the upper half of the window: which saved page is shown.
async function upperColour(display) {
  const { w, h, x, y } = await windowBox(display);
  return x11(display, 'pixel', String(x + Math.floor(w / 2)), String(y + Math.floor(h / 4)));
}

async function waitForColour(display, wanted, ms, what) {
  const deadline = Date.now() + ms;
  let seen;
  while (Date.now() < deadline) {
    seen = await upperColour(display).catch(() => undefined);
    if (seen === wanted) return;
    await sleep(200);
  }
  await x11(display, 'screenshot', artifactPath(`saved-copy-${what}.png`)).catch(() => {});
  throw new Error(`${what}: the window shows ${seen}, not ${wanted}`);
}

// Clicks into the upper half of the window: the link to the other kept page.
async function clickUpper(display) {
  const { w, h, x, y } = await windowBox(display);
  await x11(display, 'click', String(x + Math.floor(w / 2)), String(y + Math.floor(h / 4)));
}

// The window leaves for "/app/" after `click`; a click the page missed (it
// was still busy starting) is repeated, as a reader would.
async function handOver(client, click) {
  for (let attempt = 1; ; ++attempt) {
    const asked = Date.now();
    await click();
    try {
      return await client.waitForEvent(/navigation: apply load remote https:\/\/localhost:\d+\/app\/$/, 8000, asked);
    } catch (error) {
      if (attempt === 3) throw error;
    }
  }
}

async function openDownloads(client, display) {
  return handOver(client, async () => {
    const [bx, by] = await firstNoticeButton(display);
    await x11(display, 'click', String(bx + 14), String(by + 14));
  });
}

// The account button opens the panel; its first button is "Open downloaded
// topics". The panel's backdrop dims everything else, so its card, in the
// middle of the window, then holds the only pixels of the plain blue (the
// boot page's mark and the offline page's heading have some of their own).
// Whether the panel is open shows in the top bar: white in the light
// palette (the tests' system theme), grey under the backdrop.
async function openDownloadedTopics(client, display) {
  return handOver(client, async () => {
    const { w, h, x, y } = await windowBox(display);
    const card = [String(x + Math.floor(w / 2) - 220), String(y), '440', String(h), BLUE];
    const topBar = () => x11(display, 'pixel', String(x + Math.floor(w / 2)), String(y + 30)).catch(() => '');
    const dimmed = (colour) => /^([6-8][0-9A-F])\1\1$/.test(colour);
    const pdl = async () => (dimmed(await topBar()) ? x11(display, 'first', ...card).catch(() => undefined) : undefined);
    // The panel may be open already: a click of an earlier attempt that the
    // page took late.
    let found = await pdl();
    if (!found) {
      await firstNoticeButton(display);  // the page is drawn, no panel open
      const gold = await x11(display, 'first', String(x + w - 300), String(y), '300', '60', GOLD);
      const [gx, gy] = gold.split(' ').map(Number);
      await x11(display, 'click', String(gx), String(gy + 14));
      const deadline = Date.now() + 10000;
      while (!found && Date.now() < deadline) {
        await sleep(300);
        found = await pdl();
      }
    }
    if (!found) return;  // the panel did not open: tried again
    const [px, py] = found.split(' ').map(Number);
    await x11(display, 'click', String(px + 14), String(py + 14));
  });
}

// The copy is on screen from `since`: a link inside it opens its page, and it
// stays until HOLD_MS after `since` with no offline page. Resolves to the
// seconds it stayed.
async function copyStays(client, display, since, what) {
  await sleep(3000);
  await clickUpper(display);
  await client.waitForEvent(/navigation: answered \(\d+\) https:\/\/localhost:\d+\/app\/topic/, 10000, since);
  await waitForColour(display, colours['/app/topic'], 5000, `${what}-topic`);
  while (Date.now() - since < HOLD_MS) {
    await sleep(1000);
    const back = client.events.find((e) => e.time >= since && OFFLINE.test(e.text));
    assert.equal(back, undefined, `${what}: the offline page replaced the copy after ${back && (back.time - since) / 1000} s`);
    assert.equal(await upperColour(display), colours['/app/topic'], `${what}: the topic page left the screen`);
  }
  await x11(display, 'screenshot', artifactPath(`saved-copy-${what}.png`));
  const stayed = Math.floor((Date.now() - since) / 1000);
  console.log(`# ${what}: the copy stayed ${stayed} s (the in-copy link opened its page)`);
  return stayed;
}

// One cold start from a copy of the profile on a display of its own.
async function scenario(name, body, prepare = () => {}) {
  const xvfb = await startXvfb();
  const home = copyOfProfile(name);
  prepare(home);
  const client = startClient({ display: xvfb.display, home });
  try {
    return await body(client, xvfb.display);
  } catch (error) {
    await x11(xvfb.display, 'screenshot', artifactPath(`saved-copy-${name}-failed.png`)).catch(() => {});
    throw new Error(`${name}: ${error.message}\n${client.stderr.split('\n').filter((l) => /navigation:|probe/.test(l)).join('\n')}`);
  } finally {
    await x11(xvfb.display, 'close', 'Tide-Wise').catch(() => {});
    await withTimeout(client.exited, 15000, 'exit').catch(() => {});
    await client.stop();
    await xvfb.stop();
  }
}

// Opens the copy from the offline page with `open`, after `wait` ms there.
function fromOfflinePage(name, open, wait = 0, earlierProfile = undefined) {
  return scenario(name, async (client, display) => {
    const offline = await client.waitForEvent(OFFLINE, 40000);
    await sleep(wait);
    const asked = Date.now();
    await open(client, display);
    const opened = await client.waitForEvent(/navigation: answered \(\d+\) https:\/\/localhost:\d+\/app\//, 15000, asked);
    await waitForColour(display, colours['/app/'], 5000, `${name}-app`);
    if (earlierProfile) {
      assert.ok(existsSync(path.join(client.home, 'data', APP_ID, 'CacheStorage')), 'Cache Storage moved to the data folder');
      assert.ok(!existsSync(path.join(client.home, 'cache', APP_ID, 'CacheStorage')));
    }
    console.log(`# ${name}: offline page at ${((offline.time - client.events[0].time) / 1000).toFixed(1)} s, the copy ${opened.time - asked} ms after the click`);
    return copyStays(client, display, opened.time, name);
  }, earlierProfile);
}

test('online once: the application registers its worker, which keeps its pages in the data folder', async () => {
  env.service.savedCopy = true;
  await env.service.start();
  profile = path.join(work, 'online');
  mkdirSync(profile, { mode: 0o700 });
  try {
    await withClient(env, async () => {
      const report = await env.service.waitForReport((r) => r.savedCopy && r.kept?.length === SAVED_COPY.kept.length, 30000);
      assert.equal(report.scope, `${SITE}/app/`);
      assert.deepEqual(report.kept, [...SAVED_COPY.kept].sort());
      await sleep(1000);
    }, { home: profile });
  } finally {
    await env.service.stop();
  }
  const data = tree(path.join(profile, 'data'));
  const cache = tree(path.join(profile, 'cache'));
  assert.ok(data.some((p) => /CacheStorage/.test(p)), `no Cache Storage in the data folder:\n${data.join('\n')}`);
  assert.ok(data.some((p) => /serviceworkers/i.test(p)), `no registrations in the data folder:\n${data.join('\n')}`);
  assert.deepEqual(cache.filter((p) => /CacheStorage|serviceworkers|IndexedDB|localstorage/i.test(p)), [],
    'what the site keeps is not in the cache folder');
});

test('service refused: the copy opens from the offline page and stays, its link works', async () => {
  assert.ok(profile, 'the online run made the profile');
  const stayed = await Promise.all([
    // This one starts from a profile of an earlier version, with Cache
    // Storage in the cache folder: it is moved to the data folder at start.
    fromOfflinePage('refused-open-downloads', openDownloads, 0, (home) => {
      renameSync(path.join(home, 'data', APP_ID, 'CacheStorage'), path.join(home, 'cache', APP_ID, 'CacheStorage'));
    }),
    fromOfflinePage('refused-open-downloaded-topics', openDownloadedTopics),
    fromOfflinePage('refused-after-20-s', openDownloads, 20000),
  ]);
  for (const s of stayed) assert.ok(s >= 60);
});

test('service refused: after the copy opened, a page it does not keep brings back the ordinary offline page', async () => {
  assert.ok(profile, 'the online run made the profile');
  await scenario('refused-page-not-kept', async (client, display) => {
    const offline = await client.waitForEvent(OFFLINE, 40000);
    const [before] = await firstNoticeButton(display);
    const asked = Date.now();
    await openDownloads(client, display);
    const opened = await client.waitForEvent(/navigation: answered \(\d+\) https:\/\/localhost:\d+\/app\//, 15000, asked);
    await waitForColour(display, colours['/app/'], 5000, 'refused-page-not-kept-app');
    // The reader studies a while, then opens a page the copy does not keep.
    await sleep(5000);
    const { w, h, x, y } = await windowBox(display);
    const moved = Date.now();
    await x11(display, 'click', String(x + Math.floor(w / 2)), String(y + Math.floor((h * 3) / 4)));
    await client.waitForEvent(/navigation: apply load remote https:\/\/localhost:\d+\/app\/exams/, 10000, moved);
    const back = await client.waitForEvent(OFFLINE, 15000, moved);
    // The ordinary page: "Open downloads" still comes first.
    await sleep(1500);
    const [after] = await firstNoticeButton(display);
    await x11(display, 'screenshot', artifactPath('saved-copy-refused-page-not-kept.png'));
    assert.ok(Math.abs(after - before) <= 4, `the download button is gone (first button at ${after}, was ${before})`);
    console.log(`# refused-page-not-kept: offline page at ${((offline.time - client.events[0].time) / 1000).toFixed(1)} s, ` +
      `the copy ${opened.time - asked} ms after the click, back ${back.time - moved} ms after the move`);
  });
});

test('service lost: the boot page opens the copy, and after a move that never answers the offline page opens it again', async () => {
  assert.ok(profile, 'the online run made the profile');
  const lost = await startLostListener(PORT);
  try {
    // From the offline page, reached by a move within the site to a page that
    // is not kept: the link hangs, so the move is probed and gives up.
    const viaOfflinePage = (name, open, wait) => scenario(name, async (client, display) => {
      const copy = await client.waitForEvent(/navigation: answered \(\d+\) https:\/\/localhost:\d+\/app\//, 40000);
      await waitForColour(display, colours['/app/'], 5000, `${name}-boot`);
      const { w, h, x, y } = await windowBox(display);
      const moved = Date.now();
      await x11(display, 'click', String(x + Math.floor(w / 2)), String(y + Math.floor((h * 3) / 4)));
      await client.waitForEvent(/navigation: apply load remote https:\/\/localhost:\d+\/app\/exams/, 10000, moved);
      const offline = await client.waitForEvent(OFFLINE, 40000, moved);
      console.log(`# ${name}: a move that never answers reached the offline page after ${offline.time - moved} ms (copy from the boot page at ${((copy.time - client.events[0].time) / 1000).toFixed(1)} s)`);
      await sleep(wait);
      const asked = Date.now();
      await open(client, display);
      const opened = await client.waitForEvent(/navigation: answered \(\d+\) https:\/\/localhost:\d+\/app\//, 15000, asked);
      await waitForColour(display, colours['/app/'], 5000, `${name}-app`);
      return copyStays(client, display, opened.time, name);
    });
    const stayed = await Promise.all([
      // Cold start: the boot page's check hangs; after 10 s it opens "/app/", which the copy answers.
      scenario('lost-cold-start', async (client, display) => {
        const copy = await client.waitForEvent(/navigation: answered \(\d+\) https:\/\/localhost:\d+\/app\//, 40000);
        await waitForColour(display, colours['/app/'], 5000, 'lost-cold-start-app');
        const stayed = await copyStays(client, display, copy.time, 'lost-cold-start');
        // The page's process ends: the crash recovery's reload is answered by the copy again.
        const killed = Date.now();
        for (const pid of webProcesses(client)) process.kill(pid, 'SIGKILL');
        await client.waitForEvent(/navigation: answered \(\d+\) https:\/\/localhost:\d+\/app\/topic/, 20000, killed);
        await waitForColour(display, colours['/app/topic'], 5000, 'lost-cold-start-after-crash');
        assert.equal(client.events.find((e) => e.time >= killed && OFFLINE.test(e.text)), undefined);
        return stayed;
      }),
      viaOfflinePage('lost-open-downloaded-topics', openDownloadedTopics, 0),
      viaOfflinePage('lost-after-20-s', openDownloads, 20000),
    ]);
    for (const s of stayed) assert.ok(s >= 60);
  } finally {
    await lost.stop();
  }
});

test('without a saved copy the hand-over comes straight back: "Your downloads didn\'t open"', async () => {
  // A fresh profile, the service refused: "Open downloads" fails and the
  // offline page returns with its download button gone (only Retry is left,
  // further right).
  const xvfb = await startXvfb();
  const client = startClient({ display: xvfb.display });
  try {
    const offline = await client.waitForEvent(OFFLINE, 40000);
    const [before] = await firstNoticeButton(xvfb.display);
    await openDownloads(client, xvfb.display);
    await client.waitForEvent(OFFLINE, 15000, offline.time + 1);
    await sleep(1500);
    const [after] = await firstNoticeButton(xvfb.display);
    await x11(xvfb.display, 'screenshot', artifactPath('saved-copy-none.png'));
    assert.ok(after > before + 40, `the download button is still offered (first button at ${after}, was ${before})`);
  } finally {
    await x11(xvfb.display, 'close', 'Tide-Wise').catch(() => {});
    await withTimeout(client.exited, 15000, 'exit').catch(() => {});
    await client.stop();
    await xvfb.stop();
  }
});
