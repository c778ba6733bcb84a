// The boot page in Chromium: where it sends the window, and when.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SITE, useBundleAndBrowser, openContext, artifactPath } from './harness.mjs';

const env = useBundleAndBrowser();

const START = `${SITE}/app/`;

async function bootWith(serveProbe, options = {}) {
  const ctx = await openContext(env.browser, env.server.origin, {
    ...options,
    serve: (route, url) => {
      if (url.pathname === '/app/assets/favicon.svg') return serveProbe(route);
      return route.fulfill({ status: 200, contentType: 'text/html', body: '<!DOCTYPE html><title>app</title>' });
    },
  });
  return ctx;
}

test('any answer from the service opens the start address, error statuses included', async () => {
  for (const status of [200, 204, 404, 500, 503]) {
    const { context, page, problems, serviceRequests } = await bootWith((route) => route.fulfill({ status, body: 'x' }));
    await page.goto(`${env.server.origin}/index.html`);
    await page.waitForURL(START);
    const probe = serviceRequests.find((r) => r.url.includes('/app/assets/favicon.svg?t='));
    assert.ok(probe, `status ${status}: the probe carries a time stamp`);
    assert.deepEqual(problems, []);
    await context.close();
  }
});

test('a network failure opens the offline address', async () => {
  const { context, page } = await bootWith((route) => route.abort('connectionrefused'));
  await page.goto(`${env.server.origin}/index.html`);
  await page.waitForURL(`${env.server.origin}/offline/index.html`);
  await context.close();
});

test('a probe still pending at 10 s opens the start address then, and a late failure changes nothing', async () => {
  let pending;
  const { context, page } = await bootWith((route) => { pending = route; });
  await page.clock.install();
  await page.goto(`${env.server.origin}/index.html`);
  await page.waitForFunction(() => document.readyState === 'complete');
  while (!pending) await new Promise((r) => setTimeout(r, 20));
  await page.clock.runFor(9000);
  assert.equal(page.url(), `${env.server.origin}/index.html`);
  await Promise.all([page.waitForURL(START), page.clock.runFor(1000)]);
  await pending.abort('connectionrefused').catch(() => {});
  await page.waitForTimeout(300);
  assert.equal(page.url(), START);
  await context.close();
});

test('Back never returns to the boot page', async () => {
  const { context, page } = await bootWith((route) => route.fulfill({ status: 200 }));
  await page.goto(`${env.server.origin}/updating.html`);
  await page.goto(`${env.server.origin}/index.html`);
  await page.waitForURL(START);
  await page.goBack();
  assert.equal(page.url(), `${env.server.origin}/updating.html`);
  await context.close();
});

test('boot and updating pages load under their policy with no violation; the updating page needs no network', async () => {
  for (const file of ['index.html', 'updating.html']) {
    // The boot page's probe never answers and its clock stands still, so it stays put.
    const { context, page, problems, serviceRequests } = await bootWith(() => {});
    await page.clock.install();
    const response = await page.goto(`${env.server.origin}/${file}`);
    const policy = response.headers()['content-security-policy'];
    assert.match(policy, /style-src 'self' 'unsafe-inline' 'nonce-\d+'/);
    assert.match(policy, /script-src 'self'( 'sha256-[A-Za-z0-9+/=]+'){1,}/);
    await page.waitForLoadState('load');
    const logo = await page.evaluate(() => {
      const img = document.querySelector('img');
      return { width: img.naturalWidth, box: img.getBoundingClientRect().width };
    });
    assert.ok(logo.width > 0, `${file}: the product mark loads from the bundle`);
    assert.equal(logo.box, 56);
    if (file === 'updating.html') {
      assert.equal(await page.textContent('h1'), 'Updating Tide-Wise');
      assert.equal(serviceRequests.length, 0);
      const styles = await page.evaluate(() => {
        const s = getComputedStyle(document.body);
        return { bg: s.backgroundColor, color: s.color, align: s.textAlign };
      });
      assert.deepEqual(styles, { bg: 'rgb(11, 18, 32)', color: 'rgb(248, 250, 252)', align: 'center' });
      await page.screenshot({ path: artifactPath('updating-page.png') });
    } else {
      assert.equal(await page.textContent('p'), 'Opening Tide-Wise…');
      await page.screenshot({ path: artifactPath('boot-page.png') });
    }
    assert.deepEqual(problems.filter((p) => p.startsWith('csp') || p.startsWith('page error')), []);
    await context.close();
  }
});

test('boot and updating pages look the same under light and dark system settings', async () => {
  for (const file of ['index.html', 'updating.html']) {
    const shots = [];
    for (const colorScheme of ['light', 'dark']) {
      const { context, page } = await bootWith((route) => { /* never answers */ }, { colorScheme });
      await page.clock.install();
      await page.goto(`${env.server.origin}/${file}`);
      await page.waitForLoadState('load');
      shots.push(await page.screenshot());
      await context.close();
    }
    assert.ok(shots[0].equals(shots[1]), `${file} differs between light and dark`);
  }
});
