// The updating page's progress line in Chromium, written by the client's own
// script: where it sits at 900x600 and 400 px wide, that it never moves the
// page's text, how screen readers are told, and that no other page is touched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { useBundleAndBrowser, openContext, artifactPath } from './harness.mjs';

const env = useBundleAndBrowser();
const dot = ' \u00B7 ';

// The client's script for this line.
function script(pageUrl, text, announce) {
  return execFileSync(process.env.TW_PROGRESS_SCRIPT, [pageUrl, text, announce ? '1' : '0'], { encoding: 'utf8' });
}

const LINES = [
  '0 B of 80.0 MB (0 %)',
  `12.3 MB of 80.0 MB (15 %)${dot}about 9 min left`,
  `Resuming${dot}999.9 MB of 999.9 MB (99 %)${dot}about 1 h 59 min left`,
  `Waiting for the network${dot}999.9 MB of 999.9 MB (99 %)`,
];

async function boxes(page) {
  return page.evaluate(() => Object.fromEntries(['img', 'h1', 'p:not(#tw-progress)', '#tw-progress'].map((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return [s, { left: r.left, top: r.top, right: r.right, bottom: r.bottom }];
  })));
}

test('the progress line sits under the text, inside the window, and never moves the text', async () => {
  for (const viewport of [{ width: 900, height: 600 }, { width: 400, height: 600 }]) {
    const { context, page, problems } = await openContext(env.browser, env.server.origin, { viewport });
    const url = `${env.server.origin}/updating.html`;
    await page.goto(url);
    await page.waitForLoadState('load');
    assert.equal(await page.textContent('#tw-progress'), '', 'the element is empty in the page source');
    const before = await boxes(page);
    for (const [i, line] of LINES.entries()) {
      await page.evaluate(script(url, line, i === 0));
      const name = `${viewport.width}x${viewport.height}: ${line}`;
      assert.equal(await page.textContent('#tw-progress'), line, name);
      const after = await boxes(page);
      for (const s of ['img', 'h1', 'p:not(#tw-progress)']) assert.deepEqual(after[s], before[s], `${name}: ${s} moved`);
      const box = after['#tw-progress'];
      assert.ok(box.top >= before['p:not(#tw-progress)'].bottom, `${name}: under the paragraph`);
      assert.ok(box.left >= 16 && box.right <= viewport.width - 16, `${name}: inside the padding`);
      assert.ok(box.bottom <= viewport.height, `${name}: inside the window`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      assert.equal(overflow, false, `${name}: no horizontal scrolling`);
      assert.equal(await page.getAttribute('#tw-progress', 'aria-live'), i === 0 ? 'polite' : 'off', name);
    }
    await page.evaluate(script(url, `12.3 MB of 80.0 MB (15 %)${dot}about 9 min left`, true));
    await page.screenshot({ path: artifactPath(`updating-progress-${viewport.width}x${viewport.height}.png`) });
    assert.equal(await page.textContent('h1'), 'Updating Tide-Wise');
    assert.equal(await page.textContent('p:not(#tw-progress)'),
      'A new version is installing. It takes a few seconds, then the app opens again by itself. Your account and progress are kept.');
    assert.equal(await page.getAttribute('#tw-progress', 'aria-atomic'), 'true');
    const colours = await page.evaluate(() => {
      const s = getComputedStyle(document.getElementById('tw-progress'));
      return { color: s.color, size: s.fontSize };
    });
    assert.deepEqual(colours, { color: 'rgb(148, 163, 184)', size: '13px' });  // 7.3:1 on the navy
    assert.deepEqual(problems.filter((p) => p.startsWith('csp') || p.startsWith('page error')), []);
    await context.close();
  }
});

test('the script does nothing on any other page', async () => {
  const { context, page } = await openContext(env.browser, env.server.origin, {});
  await page.goto(`${env.server.origin}/updating.html`);
  await page.evaluate(script(`${env.server.origin}/index.html`, 'elsewhere', true));
  assert.equal(await page.textContent('#tw-progress'), '');
  await context.close();
});
