// The real client against the fake service: it reaches the service's pages
// with its fixed user agent, gives the service (and only the service) its
// device identifier, keeps the window on the service and hands other
// addresses to the system.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { x11, waitForPixel, artifactPath } from './harness.mjs';
import { PORT, SITE, useServiceSuite, withClient } from './service-suite.mjs';

const USER_AGENT = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 '
  + 'Safari/537.36 Edg/130.0 TideWiseApp/1.0.2 (linux)';

// The identifier computed independently of the client: SHA-256 of the prefix
// and the trimmed machine identity.
function expectedDeviceId() {
  const identity = readFileSync('/etc/machine-id', 'utf8').trim();
  return `app-${createHash('sha256').update(process.env.TW_DEVICE_HASH_PREFIX + identity).digest('hex')}`;
}

const env = useServiceSuite();
const run = (body) => withClient(env, body);

// A page script that runs `steps` (function expressions, as text) one after
// another `gap` ms apart, then reports where the window is.
function stepsThenReport(steps, gap) {
  return `<script>
      var steps = [${steps.join(', ')}];
      var i = 0;
      (function next() {
        if (i === steps.length) {
          setTimeout(function () { fetch('/report', { method: 'POST', body: JSON.stringify({ stillHere: location.href }) }); }, 1500);
          return;
        }
        steps[i++]();
        setTimeout(next, ${gap});
      })();
    </script>`;
}
const click = (id) => `function () { document.getElementById('${id}').click(); }`;

// Waits until the page reports that the window stayed on "/app/", then for
// `count` hand-offs (a few seconds at most); returns them.
async function stayedWithHandoffs(handoffs, count) {
  const stayed = await env.service.waitForReport((r) => r.stillHere, 30000);
  assert.equal(stayed.stillHere, `${SITE}/app/`);
  const deadline = Date.now() + 5000;
  while (handoffs().length < count && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
  return handoffs();
}

test('the boot page reaches the service, which sees the device identifier and the fixed user agent', async () => {
  env.service.requests = [];
  env.service.reports = [];
  await run(async () => {
    const report = await env.service.waitForReport((r) => r.href === `${SITE}/app/`);
    assert.equal(report.device, expectedDeviceId());
    assert.equal(report.device.length, 68);
    assert.equal(report.afterAssignment, report.device, 'assignment changes nothing');
    assert.equal(report.assignmentThrew, true, 'strict-mode assignment throws a TypeError');
    assert.deepEqual(report.descriptor, { writable: false, enumerable: false, configurable: false });
    assert.equal(report.inKeys, false);
    assert.equal(report.userAgent, USER_AGENT);
    // No native channel: no message handler object, no bridge.
    assert.deepEqual(report.bridges, { webkit: 'undefined', chromeWebview: 'undefined', ipc: 'undefined' });

    const favicon = env.service.requests.find((r) => r.path === '/app/assets/favicon.svg');
    assert.ok(favicon, 'the boot page asked for the reachability file');
    // Every request of the web view carries it (the update check is not the web view's).
    const fromWebView = env.service.requests.filter((r) => r.path !== '/downloads/windows/latest.json');
    assert.ok(fromWebView.length >= 3);
    for (const r of fromWebView) assert.equal(r.headers['user-agent'], USER_AGENT, r.url);
    await x11(env.xvfb.display, 'screenshot', artifactPath('service-page.png'));
  });
});

test('while the service has not answered, the window shows the boot page', async () => {
  env.service.favicon = 'hang';
  try {
    await run(async () => {
      await env.service.waitForRequest((r) => r.path === '/app/assets/favicon.svg');
      const [w, h, x, y] = (await x11(env.xvfb.display, 'find', 'Tide-Wise', '5000')).split(' ').map(Number);
      await waitForPixel(env.xvfb.display, x + 40, y + 40, '0B1220');
      // The product mark: its near-white square sits just above the middle.
      await waitForPixel(env.xvfb.display, x + w / 2 - 20, y + h / 2 - 30, 'FFFFFE');
      await x11(env.xvfb.display, 'screenshot', artifactPath('boot-window.png'));
    });
  } finally {
    env.service.favicon = 'ok';
  }
});

test('a page of an allowed host other than the site does not see the device identifier', async () => {
  env.service.reports = [];
  env.service.pages.set('/app/', '<script>setTimeout(function () { location.href = "https://127.0.0.1:' + PORT
    + '/app/backend"; }, 300);</script>');
  try {
    await run(async () => {
      const report = await env.service.waitForReport((r) => r.href.startsWith(`https://127.0.0.1:${PORT}/app/backend`));
      assert.equal(report.device, null);
      assert.equal(report.descriptor, null);
    });
  } finally {
    env.service.pages.delete('/app/');
  }
});

test('links to other hosts go to the system; file:, ftp: and javascript-free unknown schemes do nothing', async () => {
  env.service.reports = [];
  // The service page follows its links one after another, then reports where it is.
  env.service.pages.set('/app/', `
    <a id="web" href="https://example.invalid/elsewhere?q=1">web</a>
    <a id="plain" href="http://localhost:${PORT}/app/plain">plain http on the site host</a>
    <a id="mail" href="mailto:officer@example.invalid?subject=Hi">mail</a>
    <a id="file" href="file:///etc/passwd">file</a>
    <a id="ftp" href="ftp://example.invalid/x">ftp</a>
    <a id="tel" href="tel:+100">tel</a>
    ${stepsThenReport(['web', 'plain', 'mail', 'file', 'ftp', 'tel'].map(click), 700)}`);
  try {
    await run(async (client, handoffs) => {
      assert.deepEqual((await stayedWithHandoffs(handoffs, 3)).sort(), [
        `http://localhost:${PORT}/app/plain`,
        'https://example.invalid/elsewhere?q=1',
        'mailto:officer@example.invalid?subject=Hi',
      ]);
      assert.equal(env.service.requests.filter((r) => r.path === '/app/plain').length, 0,
        'plain http never reaches the service from the window');
    });
  } finally {
    env.service.pages.delete('/app/');
  }
});

test('a frame from another host loads inside a service page without sending anyone away', async () => {
  env.service.reports = [];
  env.service.pages.set('/app/', `<iframe src="https://127.0.0.2:${PORT}/embed" width="300" height="200"></iframe>
    <script>setTimeout(function () { fetch('/report', { method: 'POST', body: JSON.stringify({ stillHere: location.href }) }); }, 3000);</script>`);
  try {
    await run(async (client, handoffs) => {
      const framed = await env.service.waitForReport((r) => r.frame === 'child');
      assert.equal(framed.href, `https://127.0.0.2:${PORT}/embed`);
      assert.equal(framed.device, null, 'frames do not run the device script');
      const stayed = await env.service.waitForReport((r) => r.stillHere);
      assert.equal(stayed.stillHere, `${SITE}/app/`);
      assert.deepEqual(handoffs(), []);
    });
  } finally {
    env.service.pages.delete('/app/');
  }
});

test('addresses handed over are never requested by the window: plain http, other hosts, a POST form, redirects', async () => {
  const plainPort = PORT + 1;
  const other = `https://127.0.0.2:${PORT}`;
  await env.service.startPlain(plainPort);
  env.service.redirects.set('/app/away', `${other}/landed`);
  env.service.redirects.set('/app/to-plain', `http://localhost:${plainPort}/redirected`);
  env.service.pages.set('/app/', `
    <a id="plain" href="http://localhost:${plainPort}/app/plain">plain http</a>
    <a id="other" href="${other}/elsewhere?q=1">another host</a>
    <form id="form" method="post" action="${other}/form-post"><input name="answer" value="42"></form>
    <a id="away" href="/app/away">redirect to another host</a>
    <a id="to-plain" href="/app/to-plain">redirect to plain http</a>
    ${stepsThenReport([
      click('plain'), click('other'), "function () { document.getElementById('form').submit(); }", click('away'),
      click('to-plain'),
    ], 1000)}`);
  try {
    await run(async (client, handoffs) => {
      // The hand-off gets the address the user asked for; for a redirect, the hop that left the allowed set.
      assert.deepEqual(await stayedWithHandoffs(handoffs, 5), [
        `http://localhost:${plainPort}/app/plain`,
        `${other}/elsewhere?q=1`,
        `${other}/form-post`,
        `${other}/landed`,
        `http://localhost:${plainPort}/redirected`,
      ]);
      assert.deepEqual(env.service.plain.requests.map((r) => `${r.method} ${r.url}`), [],
        'nothing reaches plain http from the window');
      assert.deepEqual(env.service.requests.filter((r) => r.local === '127.0.0.2').map((r) => `${r.method} ${r.path}`), [],
        'nothing reaches the other host from the window');
      // The redirecting addresses themselves are the service's and load as usual.
      assert.ok(env.service.requests.some((r) => r.path === '/app/away'));
      assert.ok(env.service.requests.some((r) => r.path === '/app/to-plain'));
    });
  } finally {
    env.service.pages.delete('/app/');
    env.service.redirects.clear();
    await env.service.stopPlain();
  }
});

test('about:blank and a page restored by Back are decided and noted as they start', async () => {
  env.service.pages.set('/app/', `<script>
    window.addEventListener('pageshow', function (e) {
      if (sessionStorage.getItem('tw_test_back')) {
        fetch('/report', { method: 'POST', body: JSON.stringify({ restored: e.persisted }) });
        setTimeout(function () { location.href = 'about:blank'; }, 1000);
      } else {
        sessionStorage.setItem('tw_test_back', '1');
        setTimeout(function () { location.href = '/app/b'; }, 500);
      }
    });
  </script>`);
  env.service.pages.set('/app/b', '<script>setTimeout(function () { history.back(); }, 1500);</script>');
  try {
    await run(async (client) => {
      const first = await client.waitForEvent(/navigation: apply load remote https:\/\/localhost:\d+\/app\/$/);
      const second = await client.waitForEvent(/navigation: apply load remote https:\/\/localhost:\d+\/app\/b$/, 20000, first.time);
      // Back to the first page, restored from the page cache or loaded again: decided and noted all the same,
      // and as a move within the site it is probed.
      const back = await client.waitForEvent(/navigation: apply load remote https:\/\/localhost:\d+\/app\/$/, 20000, second.time);
      await client.waitForEvent(/probe: started \(a move within the site\)/, 5000, back.time);
      await env.service.waitForReport((r) => 'restored' in r);
      await client.waitForEvent(/navigation: apply load remote about:/, 10000, back.time);
    });
  } finally {
    env.service.pages.delete('/app/');
    env.service.pages.delete('/app/b');
  }
});
