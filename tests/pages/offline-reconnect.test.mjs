// The offline page's reconnect loop in Chromium: when it checks the service,
// how long it waits, when it leaves for the application, and how it reads a
// return that came straight back from the service or from the saved copy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  SITE, PROBE_PATH, CLOCK_START, useBundleAndBrowser, openOfflinePage, setOnline, artifactPath,
} from './harness.mjs';

const env = useBundleAndBrowser();

const START = `${SITE}/app/`;
const APP_HTML = '<!DOCTYPE html><title>app</title>';
const OFFLINE_TEXTS = {
  title: "Seems like you're offline",
  body: 'Open the topics you downloaded, or look around. Everything else opens again when you\'re back online, ' +
    'and the app reconnects by itself.',
};
const NOT_RESPONDING_TEXTS = {
  title: "Tide-Wise isn't responding",
  body: 'Your connection looks fine, but Tide-Wise did not open. This is usually brief, and the app keeps ' +
    'trying in the background.',
};
const DOWNLOADS_TEXTS = {
  title: "Your downloads didn't open",
  body: 'This device has no saved copy of Tide-Wise to open them from. Connect to the internet, open the app ' +
    'and let it load fully, then try again with no signal.',
};

// A fake service whose probe answer the test sets at any time through `probe`:
// 'refuse' (network failure), 'hang' (never answers; held routes are kept in
// `held`), or an HTTP status. The start address answers with a page.
function fakeService(initial = 'refuse') {
  const service = {
    probe: initial,
    held: [],
    serve(route, url) {
      if (url.pathname === PROBE_PATH) {
        if (service.probe === 'refuse') return route.abort('internetdisconnected');
        if (service.probe === 'hang') { service.held.push(route); return undefined; }
        return route.fulfill({ status: service.probe, contentType: 'image/svg+xml', body: '<svg/>' });
      }
      return route.fulfill({ status: 200, contentType: 'text/html', body: APP_HTML });
    },
  };
  return service;
}

async function open(options = {}) {
  const service = fakeService(options.probe);
  const ctx = await openOfflinePage(env.browser, env.server.origin, { ...options, serve: service.serve });
  return { ...ctx, service, probes: () => ctx.serviceRequests.filter((r) => r.url.includes(PROBE_PATH)) };
}

const statusOf = (page) => page.textContent('#tw-off-status');
const waitStatus = (page, text) =>
  page.waitForFunction((t) => document.getElementById('tw-off-status').textContent === t, text);
const texts = (page) => page.evaluate(() => ({
  title: document.getElementById('tw-off-title').textContent,
  body: document.getElementById('tw-off-body').textContent,
}));

async function finish({ context, problems }) {
  assert.deepEqual(problems, []);
  await context.close();
}

// Steps the clock through one whole wait of `seconds`, checking the countdown
// at every second; the last second stays on the line until the check starts.
async function countDown(page, seconds) {
  assert.equal(await statusOf(page), `Trying again in ${seconds} s`);
  for (let left = seconds - 1; left >= 1; left--) {
    await page.clock.runFor(1000);
    assert.equal(await statusOf(page), `Trying again in ${left} s`);
  }
  await page.clock.runFor(999);
  assert.equal(await statusOf(page), 'Trying again in 1 s');
  await page.clock.runFor(1);
}

test('with no network the page sends nothing and waits 5, 10, 20, 30, 30 s between attempts', async () => {
  const ctx = await open({ online: false });
  const { page } = ctx;
  for (const seconds of [5, 10, 20, 30, 30, 30]) await countDown(page, seconds);
  assert.equal(await statusOf(page), 'Trying again in 30 s');
  assert.deepEqual(ctx.serviceRequests, []);
  assert.deepEqual(ctx.outside, []);
  await finish(ctx);
});

test('Retry probes even with no network, keeps its place in the delays and is disabled while it runs', async () => {
  const ctx = await open({ online: false, probe: 'hang' });
  const { page, service } = ctx;
  await page.clock.runFor(5000 + 10000);
  assert.equal(await statusOf(page), 'Trying again in 20 s');
  assert.equal(ctx.probes().length, 0);

  await page.click('#tw-off-retry');
  assert.equal(await statusOf(page), 'Checking the connection...');
  assert.equal(await page.isDisabled('#tw-off-retry'), true);
  assert.equal(ctx.probes().length, 1);
  // The wait that was running is gone: nothing fires at its old deadline.
  await page.clock.runFor(7999);
  assert.equal(await statusOf(page), 'Checking the connection...');

  // The hand check failed: the next wait continues the sequence (30 s), not 5 s.
  service.probe = 'refuse';
  await page.clock.runFor(1);
  await waitStatus(page, 'Trying again in 30 s');
  assert.equal(await page.isDisabled('#tw-off-retry'), false);
  // Automatic checks still send nothing while the browser reports no network.
  await page.clock.runFor(30000);
  assert.equal(await statusOf(page), 'Trying again in 30 s');
  assert.equal(ctx.probes().length, 1);
  await finish(ctx);
});

test('the online signal during a 30 s wait checks at once, and the next failure waits 5 s', async () => {
  const ctx = await open({ online: false });
  const { page } = ctx;
  await page.clock.runFor(5000 + 10000 + 20000 + 3000);
  assert.equal(await statusOf(page), 'Trying again in 27 s');
  assert.equal(ctx.probes().length, 0);

  await setOnline(page, true);
  await waitStatus(page, 'Trying again in 5 s');
  assert.equal(ctx.probes().length, 1);
  await page.clock.runFor(5000);
  await waitStatus(page, 'Trying again in 10 s');
  assert.equal(ctx.probes().length, 2);
  await finish(ctx);
});

test('the probe: a GET with a fresh time stamp, at once on arrival', async () => {
  const service = fakeService();
  const seen = [];
  const ctx = await openOfflinePage(env.browser, env.server.origin, {
    serve: (route, url) => {
      if (url.pathname === PROBE_PATH) {
        seen.push({ method: route.request().method(), t: url.searchParams.get('t') });
      }
      return service.serve(route, url);
    },
  });
  const { page } = ctx;
  await waitStatus(page, 'Trying again in 5 s');
  await page.clock.runFor(5000);
  await waitStatus(page, 'Trying again in 10 s');
  assert.deepEqual(seen, [
    { method: 'GET', t: String(CLOCK_START + 1000) },
    { method: 'GET', t: String(CLOCK_START + 6000) },
  ]);
  assert.ok(ctx.serviceRequests.every((p) => p.url.startsWith(`${SITE}${PROBE_PATH}?t=`)));
  await finish(ctx);
});

// The fake's answers carry no CORS header: only a no-CORS request sees them as answers.
test('any answer from the service, error statuses included, is reachable: the page opens the application', async () => {
  for (const status of [200, 204, 404, 500, 503]) {
    const ctx = await open({ probe: status });
    const { page } = ctx;
    await page.waitForURL(START);
    assert.equal(ctx.probes().length, 1, `status ${status}`);
    await finish(ctx);
  }
});

test('on success the page says so, notes when it left and replaces itself with the application', async () => {
  const ctx = await open();
  const { page, service } = ctx;
  await waitStatus(page, 'Trying again in 5 s');
  // The status line, as it changes, reported on the console (which outlives the page).
  const lines = [];
  page.on('console', (m) => { if (m.text().startsWith('status: ')) lines.push(m.text().slice(8)); });
  await page.evaluate(() => {
    const line = document.getElementById('tw-off-status');
    new MutationObserver(() => console.log(`status: ${line.textContent}`)).observe(line, { childList: true });
  });
  service.probe = 200;
  await Promise.all([page.waitForURL(START), page.click('#tw-off-retry')]);
  assert.deepEqual(lines, ['Checking the connection...', 'Connected. Opening Tide-Wise...']);
  // Replaced, not added: Back does not lead to the offline page.
  assert.equal(await page.evaluate(() => history.length), 2);
  await page.goBack();
  assert.notEqual(page.url(), ctx.url);
  // The departure time is kept in the session of the local origin.
  await page.goto(`${env.server.origin}/updating.html`);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('tw_off_left')), String(CLOCK_START + 1000));
  await finish(ctx);
});

test('a probe that hangs is aborted at 8 s and counts as unreachable', async () => {
  const ctx = await open({ probe: 'hang' });
  const { page } = ctx;
  const failed = [];
  page.on('requestfailed', (r) => failed.push(r.url()));
  await page.waitForFunction(() => document.getElementById('tw-off-status').textContent !== '');
  assert.equal(await statusOf(page), 'Checking the connection...');
  assert.equal(await page.isDisabled('#tw-off-retry'), true);
  await page.clock.runFor(7999);
  assert.equal(await statusOf(page), 'Checking the connection...');
  assert.deepEqual(failed, []);
  const aborted = page.waitForEvent('requestfailed');
  await page.clock.runFor(1);
  await waitStatus(page, 'Trying again in 5 s');
  assert.equal(await page.isDisabled('#tw-off-retry'), false);
  const request = await aborted;
  assert.ok(request.url().includes(PROBE_PATH));
  assert.match(request.failure().errorText, /ABORTED/);
  assert.equal(ctx.probes().length, 1);
  await finish(ctx);
});

test('"Try to reconnect" while a check runs closes the panel and starts no second check', async () => {
  const ctx = await open({ probe: 'hang' });
  const { page } = ctx;
  await page.waitForFunction(() => document.getElementById('tw-off-status').textContent === 'Checking the connection...');
  await page.click('#si-quiz-bank');
  assert.equal(await page.isVisible('#tw-off-panel'), true);
  await page.click('#tw-off-pretry');
  assert.equal(await page.isVisible('#tw-off-panel'), false);
  assert.equal(ctx.probes().length, 1);
  assert.equal(await statusOf(page), 'Checking the connection...');
  await finish(ctx);
});

test('coming back within 20 s of a successful check: "isn\'t responding" and checks every 30 s', async () => {
  const ctx = await open({ probe: 200 });
  const { page, service } = ctx;
  await page.waitForURL(START);
  service.probe = 'refuse';
  await page.clock.runFor(10000);
  await page.goto(ctx.url);

  assert.deepEqual(await texts(page), NOT_RESPONDING_TEXTS);
  assert.equal(ctx.probes().length, 1, 'no check at once on return');
  await countDown(page, 30);
  await waitStatus(page, 'Trying again in 30 s');
  assert.equal(ctx.probes().length, 2);
  // Download buttons stay on offer: only the service failed to open.
  assert.equal(await page.isVisible('#tw-off-dl'), true);
  await finish(ctx);
});

test('coming back 25 s after a successful check is an ordinary visit with a check at once', async () => {
  const ctx = await open({ probe: 200 });
  const { page, service } = ctx;
  await page.waitForURL(START);
  service.probe = 'refuse';
  await page.clock.runFor(25000);
  await page.goto(ctx.url);
  assert.deepEqual(await texts(page), OFFLINE_TEXTS);
  await waitStatus(page, 'Trying again in 5 s');
  assert.equal(ctx.probes().length, 2);
  await finish(ctx);
});

test('downloads that come back after 5 s: the page says so and offers no download button; a later visit is normal', async () => {
  for (const [opener, button] of [[null, '#tw-off-dl'], ['#si-quiz-bank', '#tw-off-pdl']]) {
    const ctx = await open({ probe: 'hang' });
    const { page, service } = ctx;
    if (opener) await page.click(opener);
    await Promise.all([page.waitForURL(START), page.click(button)]);
    assert.equal(ctx.serviceRequests.at(-1).url, START, `${button} opens the start address`);
    service.probe = 'refuse';
    await page.clock.runFor(5000);
    await page.goto(ctx.url);

    assert.deepEqual(await texts(page), DOWNLOADS_TEXTS, button);
    assert.equal(await page.isVisible('#tw-off-dl'), false);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tw_off_dl_try')), '');
    assert.equal(await statusOf(page), 'Trying again in 5 s');
    const probesAtReturn = ctx.probes().length;
    await page.click('#si-quiz-bank');
    assert.equal(await page.isVisible('#tw-off-panel'), true);
    assert.equal(await page.isVisible('#tw-off-pdl'), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tw-off-pretry');
    await page.keyboard.press('Escape');
    await page.clock.runFor(5000);
    await waitStatus(page, 'Trying again in 10 s');
    assert.equal(ctx.probes().length, probesAtReturn + 1);

    // The flag was cleared: the next visit, even a quick one, is judged afresh.
    await page.clock.runFor(2000);
    await page.goto(ctx.url);
    assert.deepEqual(await texts(page), OFFLINE_TEXTS);
    assert.equal(await page.isVisible('#tw-off-dl'), true);
    await page.click('#si-quiz-bank');
    assert.equal(await page.isVisible('#tw-off-pdl'), true);
    await finish(ctx);
  }
});

// The native side adds trip=answered when a page was answered since the window
// left this page (the copy opened, then a later page failed): a quick return
// is then an ordinary one, with the downloads still on offer and a check at
// once; both stamps are spent. The same stamps without the note are a trip
// that came straight back.
test('trip=answered: a quick return after the copy or the service opened is an ordinary visit', async () => {
  const now = CLOCK_START + 1000;
  const cases = [
    { name: 'downloads opened 5 s ago', session: { tw_off_dl_try: String(now - 5000) }, bounced: DOWNLOADS_TEXTS },
    { name: 'left 10 s ago', session: { tw_off_left: String(now - 10000) }, bounced: NOT_RESPONDING_TEXTS },
    { name: 'both', session: { tw_off_left: String(now - 12000), tw_off_dl_try: String(now - 3000) },
      bounced: DOWNLOADS_TEXTS },
  ];
  for (const c of cases) {
    for (const query of ['trip=answered', 'net=proxy&trip=answered', 'trip=answered&trip=other']) {
      const ctx = await open({ session: c.session, query });
      const { page } = ctx;
      const what = `${c.name}, ${query}`;
      assert.deepEqual(await texts(page), OFFLINE_TEXTS, what);
      assert.equal(await page.isVisible('#tw-off-dl'), true, what);
      await waitStatus(page, 'Trying again in 5 s');
      assert.equal(ctx.probes().length, 1, `${what}: a check at once`);
      assert.deepEqual(await page.evaluate(() => [sessionStorage.getItem('tw_off_dl_try'), sessionStorage.getItem('tw_off_left')]),
        ['', ''], what);
      await page.click('#si-quiz-bank');
      assert.equal(await page.isVisible('#tw-off-pdl'), true, what);
      await finish(ctx);
    }
    for (const query of [undefined, 'trip=no', 'trip=', 'trip']) {
      const ctx = await open({ session: c.session, query });
      assert.deepEqual(await texts(ctx.page), c.bounced, `${c.name}, ${query}`);
      await finish(ctx);
    }
  }
});

test('garbage in page storage does not break the page: the loop runs and the default palette applies', async () => {
  const now = CLOCK_START + 1000;
  const cases = [
    { name: 'not numbers', session: { tw_off_left: 'yesterday', tw_off_dl_try: 'NaN' }, local: { tw_theme: 'neon' } },
    { name: 'times in the future', session: { tw_off_left: String(now + 5000), tw_off_dl_try: String(now + 1) },
      local: { tw_theme: 'Dark' } },
    { name: 'huge values', session: { tw_off_left: '9'.repeat(400), tw_off_dl_try: '1e400' },
      local: { tw_theme: 'x'.repeat(200000) } },
    { name: 'signs and fractions', session: { tw_off_left: `-${now}`, tw_off_dl_try: `${now - 5000}.5` },
      local: { tw_theme: '<img src=x onerror=alert(1)>' } },
    { name: 'spaces and zero', session: { tw_off_left: ` ${now - 5000}`, tw_off_dl_try: '0' }, local: { tw_theme: ' ' } },
  ];
  for (const c of cases) {
    const ctx = await open({ session: c.session, local: c.local, colorScheme: 'light' });
    const { page } = ctx;
    assert.deepEqual(await texts(page), OFFLINE_TEXTS, c.name);
    await waitStatus(page, 'Trying again in 5 s');
    assert.equal(ctx.probes().length, 1, c.name);
    await page.clock.runFor(5000);
    await waitStatus(page, 'Trying again in 10 s');
    const look = await page.evaluate(() => ({
      bg: getComputedStyle(document.body).backgroundColor,
      marked: [...document.querySelectorAll('.theme-btn.t-active')].length,
      logo: document.getElementById('app-logo').getAttribute('src'),
    }));
    assert.deepEqual(look, { bg: 'rgb(11, 18, 32)', marked: 0, logo: 'assets/logo-blue-dark.svg' }, c.name);
    assert.equal(await page.isVisible('#tw-off-dl'), true, c.name);
    await finish(ctx);
  }
});

test('with page storage failing the page still works, with the default theme', async () => {
  for (const storage of ['access-throws', 'methods-throw']) {
    const ctx = await open({ storage, colorScheme: 'dark' });
    const { page } = ctx;
    const works = await page.evaluate(() => {
      try { localStorage.setItem('k', 'v'); sessionStorage.setItem('k', 'v'); return true; } catch { return false; }
    });
    assert.equal(works, false, `${storage}: storage fails in the page`);
    await waitStatus(page, 'Trying again in 5 s');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark', storage);
    assert.equal(await page.getAttribute('.theme-btn.t-active', 'data-t'), 'system', storage);
    await page.clock.runFor(5000);
    await waitStatus(page, 'Trying again in 10 s');
    assert.equal(ctx.probes().length, 2, storage);
    // The page still answers the reader: theme buttons, screens, panel.
    await page.click('.theme-btn[data-t="light"]');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(248, 250, 252)');
    await page.click('#si-oral');
    assert.equal(await page.isVisible('#view-oral'), true);
    await page.click('#profile-btn');
    assert.equal(await page.isVisible('#tw-off-panel'), true);
    await page.click('#tw-off-pclose');
    // Leaving still works, without the notes it cannot keep.
    ctx.service.probe = 200;
    await Promise.all([page.waitForURL(START), page.click('#tw-off-retry')]);
    await finish(ctx);
  }
});

// ---------- Notes from the native side: a proxy, a sign-in page ----------

const SIGNIN_TEXTS = {
  title: 'Sign in to this network',
  body: 'This network asks you to sign in before Tide-Wise can get through. Open the sign-in page, sign in there, ' +
    'and the app comes back by itself.',
};
const signinQuery = (address) => `signin=${encodeURIComponent(address)}`;
// The page's clock at each probe, from the times the page stamps on them.
const probeTimes = (ctx) => ctx.probes().map((p) => Number(new URL(p.url).searchParams.get('t')) - CLOCK_START - 1000);
const signinLink = (page) => page.evaluate(() => {
  const a = document.getElementById('tw-off-signin');
  return { hidden: a.hidden, href: a.getAttribute('href'), text: a.textContent };
});

// The browser's own network is taken away (the context is offline), so
// navigator.onLine is really false, as WebKitGTK reports it on a ship's network
// with no default route; the fake service is answered by request routing and
// still answers, as the proxy would.
test('browser really offline: net=proxy checks on the usual schedule; without it, or with another value, nothing is sent', async () => {
  const WAITS = [5, 10, 20, 30, 30];
  const cases = [
    { name: 'net=proxy', query: 'net=proxy', probesAt: [0, 5, 15, 35, 65, 95] },
    { name: 'net=proxy among other notes', query: 'x=1&net=proxy', probesAt: [0, 5, 15, 35, 65, 95] },
    { name: 'no note', query: '', probesAt: [] },
    { name: 'another network', query: 'net=direct', probesAt: [] },
  ];
  for (const c of cases) {
    const ctx = await open({ offline: true, query: c.query });
    const { page } = ctx;
    assert.equal(await page.evaluate(() => navigator.onLine), false, c.name);
    assert.deepEqual(await texts(page), OFFLINE_TEXTS, c.name);
    await waitStatus(page, 'Trying again in 5 s');
    for (const seconds of WAITS) {
      await countDown(page, seconds);
      await page.waitForFunction(() => /^Trying again in/.test(document.getElementById('tw-off-status').textContent));
    }
    assert.equal(await statusOf(page), 'Trying again in 30 s', c.name);
    assert.deepEqual(probeTimes(ctx).map((ms) => ms / 1000), c.probesAt, c.name);
    assert.ok(ctx.outside.every((u) => u.startsWith(`${SITE}${PROBE_PATH}?t=`)), c.name);
    await finish(ctx);
  }
});

test('net=proxy: the online signal still resets the delays, and the service answering opens the application', async () => {
  const ctx = await open({ offline: true, query: 'net=proxy' });
  const { page, context, service } = ctx;
  for (const [ms, next] of [[0, 5], [5000, 10], [10000, 20], [20000, 30]]) {
    await page.clock.runFor(ms);
    await waitStatus(page, `Trying again in ${next} s`);
  }
  await page.clock.runFor(3000);
  assert.equal(await statusOf(page), 'Trying again in 27 s');
  assert.equal(ctx.probes().length, 4);

  await context.setOffline(false);
  await waitStatus(page, 'Trying again in 5 s');
  assert.equal(ctx.probes().length, 5);

  await context.setOffline(true);
  service.probe = 204;
  await page.clock.runFor(5000);
  await page.waitForURL(START);
  assert.equal(ctx.probes().length, 6);
  await finish(ctx);
});

test('signin with an http or https address: its texts and link, a check every 5 s, and the application once it answers', async () => {
  const cases = [
    { name: 'https', address: 'https://portal.ship.example/login?next=%2Fapp&x=1+2' },
    { name: 'http with a port', address: 'http://10.20.0.1:8002/index.php?zone=crew' },
    { name: 'with net=proxy, browser offline', address: 'http://hotspot.example/', extra: 'net=proxy', offline: true },
    { name: 'normalised', address: 'HTTP://Portal.Example', href: 'http://portal.example/' },
  ];
  for (const c of cases) {
    const query = [c.extra, signinQuery(c.address)].filter(Boolean).join('&');
    const ctx = await open({ query, offline: c.offline });
    const { page, service } = ctx;
    assert.deepEqual(await texts(page), SIGNIN_TEXTS, c.name);
    assert.deepEqual(await signinLink(page), { hidden: false, href: c.href || c.address, text: 'Open sign-in page' }, c.name);
    assert.equal(await page.isVisible('#tw-off-signin'), true, c.name);
    assert.deepEqual(await page.evaluate(() => [...document.querySelector('.tw-off-actions').children].map((e) => e.id)),
      ['tw-off-signin', 'tw-off-dl', 'tw-off-retry'], c.name);
    assert.equal(await page.isVisible('#tw-off-dl'), true, c.name);

    // A check at once, then every 5 s with the countdown, never growing.
    await waitStatus(page, 'Trying again in 5 s');
    for (let n = 0; n < 4; n++) {
      await countDown(page, 5);
      await waitStatus(page, 'Trying again in 5 s');
    }
    assert.deepEqual(probeTimes(ctx), [0, 5000, 10000, 15000, 20000], c.name);

    // Retry still checks by hand, and the cadence stays at 5 s.
    await page.clock.runFor(2000);
    await page.click('#tw-off-retry');
    await waitStatus(page, 'Trying again in 5 s');
    assert.equal(ctx.probes().length, 6, c.name);

    // The page itself never asked for the sign-in page.
    assert.ok(ctx.outside.every((u) => u.startsWith(`${SITE}${PROBE_PATH}?t=`)), `${c.name}: ${ctx.outside.join(' ')}`);

    service.probe = 200;
    await page.clock.runFor(5000);
    await page.waitForURL(START);
    assert.equal(ctx.probes().length, 7, c.name);
    await page.goto(`${env.server.origin}/updating.html`);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tw_off_left')), String(CLOCK_START + 1000 + 27000));
    await finish(ctx);
  }
});

test('signin with the browser reporting no network and no proxy note: nothing is sent, the wait stays 5 s', async () => {
  const ctx = await open({ online: false, query: signinQuery('https://portal.example/') });
  const { page } = ctx;
  assert.deepEqual(await texts(page), SIGNIN_TEXTS);
  for (let n = 0; n < 3; n++) await countDown(page, 5);
  assert.equal(await statusOf(page), 'Trying again in 5 s');
  assert.deepEqual(ctx.serviceRequests, []);
  await finish(ctx);
});

test('the sign-in link: a button like Retry, and a plain link the window is asked to follow', async () => {
  const address = 'https://portal.ship.example/login';
  const ctx = await open({ query: signinQuery(address), colorScheme: 'light' });
  const { page } = ctx;
  await waitStatus(page, 'Trying again in 5 s');
  const look = await page.evaluate(() => {
    const keys = ['backgroundColor', 'color', 'fontSize', 'fontWeight', 'fontFamily', 'minHeight', 'height',
      'paddingLeft', 'paddingRight', 'borderRadius', 'borderTopColor', 'textDecorationLine', 'cursor'];
    const of = (id) => {
      const s = getComputedStyle(document.getElementById(id));
      return Object.fromEntries(keys.map((k) => [k, s[k]]));
    };
    return { signin: of('tw-off-signin'), retry: of('tw-off-retry') };
  });
  assert.deepEqual(look.signin, look.retry);
  assert.equal(look.signin.backgroundColor, 'rgb(37, 99, 235)');
  await page.screenshot({ path: artifactPath('offline-signin-light.png') });

  // In a narrow window it takes the full width, like the other two.
  await page.setViewportSize({ width: 560, height: 820 });
  const widths = await page.evaluate(() => ['tw-off-signin', 'tw-off-dl', 'tw-off-retry']
    .map((id) => document.getElementById(id).getBoundingClientRect().width));
  assert.equal(new Set(widths).size, 1, widths.join(' '));
  assert.ok(widths[0] > 400, widths.join(' '));
  await page.setViewportSize({ width: 1280, height: 820 });

  // Focus ring from the keyboard.
  await page.focus('#tw-off-signin');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  const ring = await page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return [document.activeElement.id, `${s.outlineWidth} ${s.outlineStyle} ${s.outlineColor}`];
  });
  assert.deepEqual(ring, ['tw-off-signin', '2px solid rgb(37, 99, 235)']);

  // A click is not taken over by the page: the window is asked to go there.
  const asked = page.waitForRequest(address);
  await page.click('#tw-off-signin');
  const request = await asked;
  assert.equal(request.isNavigationRequest(), true);
  assert.equal(request.frame(), page.mainFrame());
  await finish(ctx);
});

test('a signin value that is not an absolute http or https address is no note: ordinary page, link hidden', async () => {
  const cases = [
    { name: 'javascript', query: signinQuery('javascript:alert(1)') },
    { name: 'javascript, mixed case and spaces', query: signinQuery(' JavaScript:alert(1)') },
    { name: 'data', query: signinQuery('data:text/html,<script>alert(1)</script>') },
    { name: 'relative path', query: signinQuery('/login') },
    { name: 'relative without scheme', query: signinQuery('portal.example/login') },
    { name: 'scheme-relative', query: signinQuery('//portal.example/login') },
    { name: 'other scheme', query: signinQuery('ftp://portal.example/') },
    { name: 'file', query: signinQuery('file:///etc/passwd') },
    { name: 'no host', query: signinQuery('https://') },
    { name: 'empty', query: 'signin=' },
    { name: 'no value', query: 'signin' },
    { name: 'unclosed IPv6 host', query: signinQuery('http://[::1/login') },
    { name: 'escapes that decode to no text', query: 'signin=https%3A%2F%2Fportal.example%2F%E0%A4' },
  ];
  for (const c of cases) {
    const ctx = await open({ query: c.query });
    const { page } = ctx;
    assert.deepEqual(await texts(page), OFFLINE_TEXTS, c.name);
    assert.deepEqual(await signinLink(page), { hidden: true, href: null, text: 'Open sign-in page' }, c.name);
    assert.equal(await page.isVisible('#tw-off-signin'), false, c.name);
    // The ordinary schedule: at once, then 5 s, then 10 s.
    await waitStatus(page, 'Trying again in 5 s');
    await countDown(page, 5);
    await waitStatus(page, 'Trying again in 10 s');
    assert.equal(ctx.probes().length, 2, c.name);
    await finish(ctx);
  }
});

test('signin after a trip that came straight back: the sign-in texts win, checks at once and every 5 s', async () => {
  const now = CLOCK_START + 1000;
  const cases = [
    { name: 'left 10 s ago', session: { tw_off_left: String(now - 10000) }, bounced: false },
    { name: 'downloads bounced 5 s ago', session: { tw_off_dl_try: String(now - 5000) }, bounced: true },
    { name: 'both', session: { tw_off_left: String(now - 12000), tw_off_dl_try: String(now - 3000) }, bounced: true },
  ];
  for (const c of cases) {
    const ctx = await open({ session: c.session, query: signinQuery('https://portal.example/') });
    const { page } = ctx;
    assert.deepEqual(await texts(page), SIGNIN_TEXTS, c.name);
    assert.equal(await page.isVisible('#tw-off-signin'), true, c.name);
    assert.equal(await page.isVisible('#tw-off-dl'), !c.bounced, c.name);
    if (c.bounced) assert.equal(await page.evaluate(() => sessionStorage.getItem('tw_off_dl_try')), '', c.name);
    await waitStatus(page, 'Trying again in 5 s');
    for (let n = 0; n < 3; n++) {
      await countDown(page, 5);
      await waitStatus(page, 'Trying again in 5 s');
    }
    assert.deepEqual(probeTimes(ctx), [0, 5000, 10000, 15000], c.name);
    // The panel offers downloaded topics only when the downloads did not bounce.
    await page.click('#si-quiz-bank');
    assert.equal(await page.isVisible('#tw-off-pdl'), !c.bounced, c.name);
    assert.equal(await page.evaluate(() => document.activeElement.id), c.bounced ? 'tw-off-pretry' : 'tw-off-pdl', c.name);
    await finish(ctx);
  }
});
