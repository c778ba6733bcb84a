// The real client in a real window: it opens on the boot page, closing the
// window ends it with status 0, and start-up failures end it with 101.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startXvfb, startClient, x11, waitForPixel, withTimeout, artifactPath } from './harness.mjs';

let xvfb;
before(async () => { xvfb = await startXvfb({ width: 1600, height: 1000 }); });
after(async () => { await xvfb?.stop(); });

test('the window opens centred at 1280 × 820; with no route to the service it shows the offline page; closing it exits 0', async () => {
  const client = startClient({ display: xvfb.display, args: ['--unknown-option', 'ignored'] });
  try {
    const geometry = await x11(xvfb.display, 'find', 'Tide-Wise', '20000');
    const [width, height, x, y] = geometry.split(' ').map(Number);
    assert.deepEqual([width, height], [1280, 820]);
    assert.deepEqual([x, y], [(1600 - 1280) / 2, (1000 - 820) / 2]);
    // This build's service site does not exist: the boot page moves on to the
    // offline page, whose top bar is the surface colour of the light or dark palette.
    await waitForPixel(xvfb.display, x + width / 2, y + 30, ['FFFFFF', '141C2F', '0E0E0E']);
    await x11(xvfb.display, 'screenshot', artifactPath('offline-window.png'));

    await x11(xvfb.display, 'close', 'Tide-Wise');
    const exit = await withTimeout(client.exited, 15000, 'exit after close');
    assert.deepEqual(exit, { code: 0, signal: null }, client.stderr);
  } finally {
    await client.stop();
  }
});

test('in this production-like build F12 and Ctrl+Shift+I open no developer tools', async () => {
  const client = startClient({ display: xvfb.display });
  try {
    const [width, , x, y] = (await x11(xvfb.display, 'find', 'Tide-Wise', '20000')).split(' ').map(Number);
    await waitForPixel(xvfb.display, x + width / 2, y + 30, ['FFFFFF', '141C2F', '0E0E0E']);
    for (const keys of ['F12', 'ctrl+shift+i', 'ctrl+shift+c']) await x11(xvfb.display, 'key', 'Tide-Wise', keys);
    await new Promise((r) => setTimeout(r, 1500));
    const titles = (await x11(xvfb.display, 'windows')).split('\n').filter((t) => t !== '');
    assert.deepEqual(titles, ['Tide-Wise']);
    await x11(xvfb.display, 'close', 'Tide-Wise');
    assert.equal((await withTimeout(client.exited, 15000, 'exit after close')).code, 0);
  } finally {
    await client.stop();
  }
});

test('two starts are two independent processes with a window each', async () => {
  const first = startClient({ display: xvfb.display });
  const second = startClient({ display: xvfb.display });
  try {
    await x11(xvfb.display, 'find', 'Tide-Wise', '20000');
    await x11(xvfb.display, 'close', 'Tide-Wise');
    // One closed: the other process keeps its window.
    const exited = await withTimeout(Promise.race([first.exited, second.exited]), 15000, 'one exit');
    assert.equal(exited.code, 0);
    await x11(xvfb.display, 'find', 'Tide-Wise', '10000');
    await x11(xvfb.display, 'close', 'Tide-Wise');
    const both = await withTimeout(Promise.all([first.exited, second.exited]), 15000, 'both exit');
    assert.deepEqual(both.map((e) => e.code), [0, 0]);
  } finally {
    await first.stop();
    await second.stop();
  }
});

test('without a display start-up fails with status 101 and says why', async () => {
  const client = startClient({ display: null });
  try {
    const exit = await withTimeout(client.exited, 15000, 'exit');
    assert.equal(exit.code, 101);
    assert.match(client.stderr, /^error while running Tide-Wise: /m);
  } finally {
    await client.stop();
  }
});
