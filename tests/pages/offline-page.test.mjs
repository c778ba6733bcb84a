// The offline page in Chromium: what it serves and shows, its themes, screens,
// panel, keyboard use and click routing, and its narrow-window layout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  SITE, PROBE_PATH, useBundleAndBrowser, openOfflinePage, artifactPath,
} from './harness.mjs';

const env = useBundleAndBrowser();

const START = `${SITE}/app/`;

// A service that cannot be reached: every probe fails at once.
function unreachable(route, url) {
  if (url.pathname === PROBE_PATH) return route.abort('internetdisconnected');
  return route.fulfill({ status: 200, contentType: 'text/html', body: '<!DOCTYPE html><title>app</title>' });
}

async function open(options = {}) {
  // Dark system preference unless told otherwise, so the first visit shows Midnight Navy.
  const ctx = await openOfflinePage(env.browser, env.server.origin, { serve: unreachable, colorScheme: 'dark', ...options });
  await ctx.page.waitForFunction(() => document.getElementById('tw-off-status').textContent === 'Trying again in 5 s');
  return ctx;
}

async function finish({ context, problems }) {
  assert.deepEqual(problems, []);
  await context.close();
}

const activeView = (page) => page.evaluate(() => [...document.querySelectorAll('.view.active')].map((v) => v.id));
const activeItem = (page) => page.evaluate(() => [...document.querySelectorAll('.sidebar-item.active')].map((v) => v.id));
const panelOpen = (page) => page.isVisible('#tw-off-panel');
const focusedId = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.className);

// Colour of one screen pixel of a PNG, decoded by the browser itself.
async function pixel(png, x, y) {
  const context = await env.browser.newContext();
  const page = await context.newPage();
  const rgb = await page.evaluate(async ({ data, x: px, y: py }) => {
    const img = new Image();
    img.src = `data:image/png;base64,${data}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0);
    return [...g.getImageData(px, py, 1, 1).data.slice(0, 3)];
  }, { data: png.toString('base64'), x, y });
  await context.close();
  return rgb;
}

function luminance(hex) {
  const c = [1, 3, 5].map((i) => Number.parseInt(hex.slice(i, i + 2), 16) / 255)
    .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
}
const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (hi + 0.05) / (lo + 0.05);
};

const PALETTES = {
  dark: {
    bg: '#0B1220', surface: '#141C2F', surface2: '#1C2740', surface3: '#252F45', border: '#2B395A', border2: '#3D4F6E',
    text: '#F8FAFC', text2: '#CBD5E1', text3: '#94A3B8', blue: '#5D98F8', purple: '#BC7CF9', green: '#22c55e',
    red: '#F36E6E', orange: '#f59e0b', cyan: '#06b6d4', teal: '#2DD4BF', amber: '#C8A44A', 'on-accent': '#0B1220',
  },
  amoled: {
    bg: '#000000', surface: '#0E0E0E', surface2: '#171717', surface3: '#1F1F1F', border: '#1F1F1F', border2: '#2D2D2D',
    text: '#FFFFFF', text2: '#E2E8F0', text3: '#94A3B8', blue: '#5D98F8', purple: '#BC7CF9', green: '#22c55e',
    red: '#F36E6E', orange: '#f59e0b', cyan: '#06b6d4', teal: '#2DD4BF', amber: '#C8A44A', 'on-accent': '#000000',
  },
  light: {
    bg: '#F8FAFC', surface: '#FFFFFF', surface2: '#F8FAFC', surface3: '#F1F5F9', border: '#E2E8F0', border2: '#CBD5E1',
    text: '#0F172A', text2: '#475569', text3: '#5C708A', blue: '#2563EB', purple: '#7C3AED', green: '#117F3A',
    red: '#D52222', orange: '#A25905', cyan: '#06758F', teal: '#0F766E', amber: '#75601E', 'on-accent': '#FFFFFF',
  },
};
const rgbOf = (hex) => `rgb(${[1, 3, 5].map((i) => Number.parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;

test('served from the bundle under its policy: scripts by hash, style attributes allowed, nothing from outside', async () => {
  const ctx = await open();
  const { page } = ctx;
  const response = await page.goto(ctx.url);
  const policy = response.headers()['content-security-policy'];
  const directives = Object.fromEntries(policy.split(';').map((d) => d.trim().split(/\s+/)).map(([n, ...s]) => [n, s]));
  assert.deepEqual(directives['style-src'], ["'self'", "'unsafe-inline'"]);
  assert.equal(directives['script-src'][0], "'self'");
  assert.equal(directives['script-src'].length, 4);
  assert.ok(directives['script-src'].slice(1).every((s) => /^'sha256-[A-Za-z0-9+/]{43}='$/.test(s)));
  assert.ok(directives['connect-src'].includes(SITE));
  assert.equal(response.headers()['content-type'], 'text/html');
  await page.waitForFunction(() => document.getElementById('tw-off-status').textContent === 'Trying again in 5 s');

  // The account button is drawn by its style attribute alone.
  const profile = await page.evaluate(() => {
    const s = getComputedStyle(document.getElementById('profile-btn'));
    const r = document.getElementById('profile-btn').getBoundingClientRect();
    return { bg: s.backgroundColor, color: s.color, weight: s.fontWeight, size: s.fontSize, w: r.width, h: r.height, radius: s.borderRadius };
  });
  assert.deepEqual(profile, { bg: 'rgb(200, 164, 74)', color: 'rgb(7, 13, 26)', weight: '700', size: '15px', w: 34, h: 34, radius: '50%' });

  // Home screen, notice and sidebar with no network at all: images from the bundle.
  const images = await page.evaluate(() => [...document.images].map((i) => ({ src: i.getAttribute('src'), ok: i.complete && i.naturalWidth > 0 })));
  assert.ok(images.length >= 2 && images.every((i) => i.ok), JSON.stringify(images));
  for (const sel of ['#view-welcome', '#tw-off-banner', '#sidebar', '#topbar']) assert.equal(await page.isVisible(sel), true, sel);
  assert.ok(ctx.outside.every((u) => u.startsWith(`${SITE}${PROBE_PATH}?t=`)), ctx.outside.join(' '));

  // The page's icon is the product mark, byte for byte.
  const icons = await page.evaluate(async () => {
    const link = document.querySelector('link[rel="icon"]');
    const [a, b] = await Promise.all([fetch(link.href), fetch('/logo.svg')].map((p) => p.then((r) => r.text())));
    return { type: link.type, same: a === b, svg: a.startsWith('<svg') };
  });
  assert.deepEqual(icons, { type: 'image/svg+xml', same: true, svg: true });
  await finish(ctx);
});

test('the wide logos: one mark, blue with white or black, no text, 1024 x 736', async () => {
  const ctx = await open();
  const { page } = ctx;
  const logos = await page.evaluate(async () => Promise.all(['assets/logo-blue-dark.svg', 'assets/logo-blue-light.svg']
    .map((u) => fetch(u).then((r) => r.text()))));
  const [dark, light] = logos;
  for (const svg of logos) {
    assert.match(svg, /viewBox="0 0 1024 736"/);
    assert.doesNotMatch(svg, /<text|<image|href=/);
    assert.match(svg, /#2563eb/);
  }
  const colours = (svg) => [...new Set([...svg.matchAll(/#[0-9a-f]{6}/gi)].map((m) => m[0].toLowerCase()))].sort();
  assert.deepEqual(colours(dark), ['#2563eb', '#ffffff']);
  assert.deepEqual(colours(light), ['#000000', '#2563eb']);
  assert.equal(dark.replaceAll('#ffffff', '#000000'), light, 'the same drawing');
  await finish(ctx);
});

test('texts of the page', async () => {
  const ctx = await open();
  const { page } = ctx;
  const t = await page.evaluate(() => {
    const text = (sel) => document.querySelector(sel).textContent.replace(/\s+/g, ' ').trim();
    const all = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent.replace(/\s+/g, ' ').trim());
    return {
      title: document.title,
      lang: document.documentElement.lang,
      word: text('.logo-word'),
      sub: text('.logo-sub'),
      logoAlt: document.getElementById('app-logo').alt,
      logoLink: document.querySelector('.logo').title,
      profile: [document.getElementById('profile-btn').title, document.getElementById('profile-btn').getAttribute('aria-label')],
      menu: document.getElementById('mobile-menu-btn').getAttribute('aria-label'),
      sidebar: all('#sidebar .sidebar-item'),
      heading: text('.sidebar-section'),
      themes: [...document.querySelectorAll('.theme-btn')].map((b) => [b.dataset.t, b.title, b.getAttribute('aria-label')]),
      amoledFace: text('.theme-btn[data-t="amoled"]'),
      notice: [text('#tw-off-title'), text('#tw-off-body'), text('#tw-off-dl'), text('#tw-off-retry')],
      panel: [text('#tw-off-ptitle'), ...all('#tw-off-panel p'), text('#tw-off-pdl'), text('#tw-off-pretry'), text('#tw-off-pclose')],
      views: [...document.querySelectorAll('.view')].map((v) => [v.id, text(`#${v.id} h1, #${v.id} h2`)]),
      cards: [...document.querySelectorAll('.card')].map((c) => [
        c.closest('.view').id, c.querySelector('.card-title').textContent, c.querySelector('.badge').textContent,
        c.dataset.go || (c.hasAttribute('data-net') ? 'panel' : '')]),
      cardTexts: all('.card-text'),
      subtitles: all('.view h2 + p, .welcome-lead'),
      backs: [...document.querySelectorAll('.back-btn')].map((b) => [b.textContent, b.dataset.go]),
      notesTopics: all('#view-notes-picker .topic-name'),
      quizTopics: all('#view-quiz-picker .topic-name'),
      writtenTopics: all('#view-written-notes-picker .topic-name'),
      topicSubs: [...new Set(all('.topic-sub'))],
      topicsNet: [...document.querySelectorAll('.topic-btn')].every((b) => b.hasAttribute('data-net')),
    };
  });
  assert.equal(t.title, 'Tide-Wise');
  assert.equal(t.lang, 'en');
  assert.equal(t.word, 'Tide-Wise');
  assert.equal(t.sub, 'ETO CoC · STCW Reg. III/6');
  assert.equal(t.logoAlt, 'Tide-Wise');
  assert.equal(t.logoLink, 'Tide-Wise homepage');
  assert.deepEqual(t.profile, ['Your account', 'Account']);
  assert.equal(t.menu, 'Toggle navigation menu');
  assert.equal(t.heading, 'Navigation');
  assert.deepEqual(t.sidebar, ['Home', 'Oral Exam Section', 'Written Section', 'Quiz Bank', 'Revision Plan Beta',
    'Request Content / Report Bug', 'About']);
  assert.deepEqual(t.themes, [['dark', 'Midnight Navy', 'Dark theme'], ['amoled', 'AMOLED Black', null],
    ['light', 'Light', 'Light theme'], ['system', 'Follow OS', 'Follow device theme']]);
  assert.equal(t.amoledFace, '⬛');
  assert.deepEqual(t.notice, ["Seems like you're offline",
    "Open the topics you downloaded, or look around. Everything else opens again when you're back online, and the app reconnects by itself.",
    'Open downloads', 'Retry']);
  assert.deepEqual(t.panel, ['This needs a connection',
    "Your notes, quizzes and the Surveyor Q&A load over the internet, so they open again as soon as you're back online.",
    'On a paid plan you can download your topics in the app while online, then study them here with no signal for up to 14 days.',
    'Open downloaded topics', 'Try to reconnect', 'Close']);
  assert.deepEqual(t.views, [['view-welcome', 'ETO Exam Prep'], ['view-oral', 'Oral Exam Section'],
    ['view-written', 'Written Exam Section'], ['view-notes-picker', 'Study Notes: select a topic'],
    ['view-quiz-picker', 'Quiz Practice - Select Topic'], ['view-written-notes-picker', 'Written Notes'],
    ['view-num-landing', 'Numericals']]);
  assert.deepEqual(t.cards, [
    ['view-welcome', 'Oral Preparation', '23 Topics', 'oral'],
    ['view-welcome', 'Written Preparation', '8 Topics Ready', 'written'],
    ['view-oral', 'Study Notes', '23 topics ready', 'notes-picker'],
    ['view-oral', 'Quiz Practice', '5,861 questions', 'quiz-picker'],
    ['view-oral', 'Surveyor Q&A', '1,570 questions', 'panel'],
    ['view-written', 'Study Notes', '8 topics ready', 'written-notes-picker'],
    ['view-written', 'Numericals', '40 Questions', 'num-landing'],
    ['view-num-landing', 'By Frequency', '4 Tiers', 'panel'],
    ['view-num-landing', 'By Category', 'By Topic', 'panel'],
    ['view-num-landing', 'By Year', 'Chronological', 'panel'],
  ]);
  assert.deepEqual(t.cardTexts, [
    'Comprehensive study notes, diagrams, and quizzes covering 23 core oral topics.',
    'Past papers, numerical solutions, and long-form answers for the written exam.',
    'Beautifully formatted notes for each topic - tables, diagrams, colour-coded alerts and procedures.',
    'Drill questions by topic and category. Instant feedback with explanations after each answer.',
    'Real MMD surveyor questions, answered and cross-checked against the standard texts.',
    'Structured answers, key theory, and numerical worked examples for written exam topics.',
    'Past paper questions, numerical drills, and step-by-step calculated solutions.',
    'Group numerical questions based on how frequently they have been asked.',
    'Organize numerical questions by topic or subject area.',
    'Browse numerical questions based on the year they were asked in past papers.',
  ]);
  assert.deepEqual(t.subtitles, [
    'ETO CoC Oral Assessment Preparation. Your complete guide to passing the Oral and Written examinations.',
    'ETO CoC · STCW Reg. III/6 · 23 Topics',
    'ETO CoC · STCW Reg. III/6 · Past Papers & Numerical Solutions',
    'ETO CoC · STCW Reg. III/6 · Numerical Problems',
  ]);
  assert.deepEqual(t.backs, [['← Oral Section', 'oral'], ['← Oral Section', 'oral'], ['← Written Section', 'written']]);
  const oral = ['T01 - Alternator & Generator', 'T02 - High Voltage Systems', 'T03 - Electric Motors',
    'T04 - Switchboard & Circuit Breakers', 'T05 - Transformers', 'T06 - Sensors & Instrumentation',
    'T07 - Control Systems & PLC', 'T08 - Electronics', 'T09 - Ship Machinery', 'T10 - ICCP & Corrosion',
    'T11 - Power Factor', 'T12 - Cables & Wiring', 'T13 - Bridge Equipment I', 'T14 - Bridge Equipment II',
    'T15 - Fire Fighting', 'T16 - SOLAS', 'T17 - MARPOL', 'T18 - Electrical Survey', 'T19 - Tanker Electrics',
    'T20 - Construction', 'T21 - LSA / Safety', 'T22 - Practical Skills', 'T23 - Batteries & DC Systems'];
  assert.deepEqual(t.notesTopics, oral);
  assert.deepEqual(t.quizTopics, oral);
  assert.deepEqual(t.writtenTopics, ['W01 - Electrical Topics', 'W02 - Section II Theory', 'W03 - ISM Code Full Notes',
    'W04 - SOLAS Full Notes', 'W05 - MLC 2006 Full Notes', 'W06 - MARPOL Full Notes', 'W07 - Fire Safety & Fighting',
    'W08 - Numerical Theory']);
  assert.deepEqual(t.topicSubs, ['Opens when you are online']);
  assert.equal(t.topicsNet, true);
  await finish(ctx);
});

test('palettes: the listed values, the contrast rule, and the pixels of each theme', async () => {
  const backgrounds = {};
  for (const [theme, palette] of Object.entries(PALETTES)) {
    const ctx = await open({ local: { tw_theme: theme } });
    const { page } = ctx;
    const vars = await page.evaluate((names) => {
      const s = getComputedStyle(document.documentElement);
      return Object.fromEntries(names.map((n) => [n, s.getPropertyValue(`--${n}`).trim()]));
    }, Object.keys(palette));
    for (const [name, value] of Object.entries(palette)) assert.equal(vars[name].toUpperCase(), value.toUpperCase(), `${theme} --${name}`);

    // Accent and muted text against the darkest panel of the palette.
    const accents = ['blue', 'green', 'red', 'orange', 'cyan', 'teal', 'amber', 'text2', 'text3'];
    if (theme !== 'light') accents.push('purple');
    for (const name of accents) {
      assert.ok(contrast(palette[name], palette.surface3) >= 4.5, `${theme} ${name} on surface 3`);
    }
    assert.ok(contrast(palette['on-accent'], palette.blue) >= 4.5, `${theme} text on accent`);

    await page.mouse.move(0, 0);
    const png = await page.screenshot({ path: artifactPath(`offline-home-${theme}.png`) });
    assert.deepEqual(await pixel(png, 1200, 790), [...rgbOf(palette.bg).match(/\d+/g).map(Number)], `${theme} background`);
    assert.deepEqual(await pixel(png, 600, 4), [...rgbOf(palette.surface).match(/\d+/g).map(Number)], `${theme} top bar`);
    backgrounds[theme] = (await pixel(png, 1200, 790)).join(',');
    await finish(ctx);
  }
  assert.equal(new Set(Object.values(backgrounds)).size, 3);
});

test('theme choice: stored "amoled", stored "system" under a light preference, first visit, buttons', async () => {
  const look = (page) => page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    bg: getComputedStyle(document.body).backgroundColor,
    logo: document.getElementById('app-logo').getAttribute('src'),
    marked: [...document.querySelectorAll('.theme-btn.t-active')].map((b) => b.dataset.t),
    stored: localStorage.getItem('tw_theme'),
  }));
  const cases = [
    { local: { tw_theme: 'amoled' }, colorScheme: 'light',
      want: { theme: 'amoled', bg: 'rgb(0, 0, 0)', logo: 'assets/logo-blue-dark.svg', marked: ['amoled'], stored: 'amoled' } },
    { local: { tw_theme: 'system' }, colorScheme: 'light',
      want: { theme: 'light', bg: 'rgb(248, 250, 252)', logo: 'assets/logo-blue-light.svg', marked: ['system'], stored: 'system' } },
    { local: { tw_theme: 'system' }, colorScheme: 'dark',
      want: { theme: 'dark', bg: 'rgb(11, 18, 32)', logo: 'assets/logo-blue-dark.svg', marked: ['system'], stored: 'system' } },
    { colorScheme: 'dark',
      want: { theme: 'dark', bg: 'rgb(11, 18, 32)', logo: 'assets/logo-blue-dark.svg', marked: ['system'], stored: 'system' } },
    { local: { tw_theme: 'light' }, colorScheme: 'dark',
      want: { theme: 'light', bg: 'rgb(248, 250, 252)', logo: 'assets/logo-blue-light.svg', marked: ['light'], stored: 'light' } },
  ];
  for (const c of cases) {
    const ctx = await open({ local: c.local, colorScheme: c.colorScheme });
    assert.deepEqual(await look(ctx.page), c.want, JSON.stringify(c.local));
    await finish(ctx);
  }

  const ctx = await open({ colorScheme: 'light' });
  const { page } = ctx;
  for (const [button, theme, bg, logo] of [
    ['dark', 'dark', 'rgb(11, 18, 32)', 'dark'], ['amoled', 'amoled', 'rgb(0, 0, 0)', 'dark'],
    ['light', 'light', 'rgb(248, 250, 252)', 'light'], ['system', 'light', 'rgb(248, 250, 252)', 'light'],
  ]) {
    await page.click(`.theme-btn[data-t="${button}"]`);
    assert.deepEqual(await look(page),
      { theme, bg, logo: `assets/logo-blue-${logo}.svg`, marked: [button], stored: button }, button);
  }
  // A change of the device preference waits for the next load or button press.
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal((await look(page)).theme, 'light');
  await page.click('.theme-btn[data-t="system"]');
  assert.equal((await look(page)).theme, 'dark');
  await page.click('.theme-btn[data-t="amoled"]');
  await page.reload();
  assert.equal((await look(page)).theme, 'amoled');
  await finish(ctx);
});

test('the head script alone sets the palette before the body is drawn', async () => {
  const ctx = await open({ colorScheme: 'light' });
  const { page } = ctx;
  await page.route('**/offline-shell.js', (route) => route.abort());
  for (const [stored, theme] of [['amoled', 'amoled'], ['system', 'light'], [null, 'light'], ['dark', 'dark'], ['neon', 'neon']]) {
    await page.evaluate((v) => (v === null ? localStorage.removeItem('tw_theme') : localStorage.setItem('tw_theme', v)), stored);
    await page.reload();
    const seen = await page.evaluate(() => ({
      theme: document.documentElement.dataset.theme, bg: getComputedStyle(document.body).backgroundColor,
    }));
    assert.equal(seen.theme, theme, String(stored));
    if (theme === 'neon') assert.equal(seen.bg, 'rgb(11, 18, 32)', 'an unknown theme gets the default palette');
  }
  await finish(ctx);
});

test('layout at 1280 x 820: top bar, sidebar, home screen, cards, notice, panel', async () => {
  const ctx = await open();
  const { page } = ctx;
  const m = await page.evaluate(() => {
    const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
    const css = (sel) => getComputedStyle(document.querySelector(sel));
    // Tracks that hold a card (auto-fit leaves empty ones at 0px).
    const columns = (sel) => css(sel).gridTemplateColumns.split(' ').filter((w) => w !== '0px').length;
    const items = [...document.querySelectorAll('.sidebar-item')].map((e) => e.getBoundingClientRect().height);
    return {
      topbar: rect('#topbar').height,
      logo: rect('#app-logo').height,
      sidebar: rect('#sidebar').width,
      itemMin: Math.min(...items),
      activeItem: [css('#si-welcome').color, css('#si-welcome').fontWeight],
      themeBtn: [rect('.theme-btn').width, rect('.theme-btn').height],
      menuShown: css('#mobile-menu-btn').display !== 'none',
      drawerHeader: css('.drawer-header').display,
      banner: [rect('#tw-off-banner').width, css('#tw-off-banner').borderRadius],
      welcome: [rect('.welcome').width <= 960, css('.welcome-title').fontSize, css('.welcome-title').fontWeight],
      lead: [rect('.welcome-lead').width <= 540, css('.welcome-lead').fontSize],
      card: [css('.card').borderRadius, css('.card').padding, css('.card').borderTopWidth],
      homeColumns: columns('#view-welcome .card-grid'),
      viewAnimation: css('.view.active').animationName,
    };
  });
  assert.deepEqual(m, {
    topbar: 60, logo: 38, sidebar: 232, itemMin: 44, activeItem: ['rgb(93, 152, 248)', '700'], themeBtn: [38, 34],
    menuShown: false, drawerHeader: 'none', banner: [860, '12px'], welcome: [true, '36px', '800'], lead: [true, '16px'],
    card: ['16px', '24px', '1px'], homeColumns: 2, viewAnimation: 'none',
  });
  for (const [view, columns] of [['oral', 3], ['written', 2], ['num-landing', 3], ['notes-picker', 3]]) {
    await page.evaluate((v) => document.querySelector(`[data-go="${v}"]`).click(), view);
    const n = await page.evaluate(() => getComputedStyle(document.querySelector('.view.active .card-grid, .view.active .topic-grid'))
      .gridTemplateColumns.split(' ').filter((w) => w !== '0px').length);
    assert.equal(n, columns, view);
  }
  await page.click('.topic-btn');
  const p = await page.evaluate(() => {
    const s = getComputedStyle(document.getElementById('tw-off-panel'));
    const card = document.querySelector('.tw-off-card').getBoundingClientRect();
    return { z: s.zIndex, bg: s.backgroundColor, position: s.position, card: card.width };
  });
  assert.deepEqual(p, { z: '5000', bg: 'rgba(0, 0, 0, 0.55)', position: 'fixed', card: 420 });
  await page.screenshot({ path: artifactPath('offline-panel-dark.png') });
  await finish(ctx);
});

test('screens: each data-go shows exactly one screen, marks its sidebar item and scrolls to the top', async () => {
  const ctx = await open();
  const { page } = ctx;
  assert.deepEqual(await activeView(page), ['view-welcome']);
  assert.deepEqual(await activeItem(page), ['si-welcome']);
  const steps = [
    ['#si-oral', 'view-oral', ['si-oral']],
    ['#view-oral .card:nth-child(1)', 'view-notes-picker', []],
    ['#view-notes-picker .back-btn', 'view-oral', ['si-oral']],
    ['#view-oral .card:nth-child(2)', 'view-quiz-picker', []],
    ['#view-quiz-picker .back-btn', 'view-oral', ['si-oral']],
    ['#si-written', 'view-written', ['si-written']],
    ['#view-written .card:nth-child(1)', 'view-written-notes-picker', []],
    ['#view-written-notes-picker .back-btn', 'view-written', ['si-written']],
    ['#view-written .card:nth-child(2)', 'view-num-landing', []],
    ['#si-welcome', 'view-welcome', ['si-welcome']],
    ['#view-welcome .card:nth-child(1)', 'view-oral', ['si-oral']],
    ['#si-welcome', 'view-welcome', ['si-welcome']],
    ['#view-welcome .card:nth-child(2)', 'view-written', ['si-written']],
  ];
  for (const [selector, view, item] of steps) {
    await page.evaluate(() => { document.getElementById('content').scrollTop = 400; });
    await page.click(selector);
    assert.deepEqual(await activeView(page), [view], selector);
    assert.equal(await page.isVisible(`#${view}`), true, selector);
    assert.deepEqual(await activeItem(page), item, selector);
    assert.equal(await page.evaluate(() => document.getElementById('content').scrollTop), 0, selector);
    assert.equal(await panelOpen(page), false, selector);
  }
  // Everything that needs the service opens the panel instead.
  for (const selector of ['#si-quiz-bank', '#si-revise', '.sidebar-request', '#sidebar a[title="Tide-Wise homepage"]',
    '.logo', '#profile-btn', '#view-oral .card:nth-child(3)']) {
    if (selector.startsWith('#view-oral')) await page.click('#si-oral');
    await page.click(selector);
    assert.equal(await panelOpen(page), true, selector);
    await page.click('#tw-off-pclose');
  }
  assert.equal(new URL(page.url()).hash, '', 'links do not follow their address');
  await finish(ctx);
});

test('cards are reachable from the keyboard; Enter or Space on a focused card acts as a click', async () => {
  const ctx = await open();
  const { page } = ctx;
  const blocks = await page.evaluate(() => [...document.querySelectorAll('[data-go], [data-net]')]
    .filter((e) => !e.matches('button, a')).map((e) => [e.className, e.tabIndex, e.getAttribute('role')]));
  assert.equal(blocks.length, 10);
  assert.ok(blocks.every(([cls, tab, role]) => cls.startsWith('card') && tab === 0 && role === 'button'));

  await page.focus('#view-welcome .card:nth-child(1)');
  await page.keyboard.press('Enter');
  assert.deepEqual(await activeView(page), ['view-oral']);
  await page.focus('#view-oral .card:nth-child(2)');
  await page.keyboard.press(' ');
  assert.deepEqual(await activeView(page), ['view-quiz-picker']);

  // Space must not scroll the content as well: the key's default is suppressed.
  await page.evaluate(() => {
    window.addEventListener('keydown', (e) => { document.body.dataset.lastKeyPrevented = String(e.defaultPrevented); });
  });
  await page.click('#si-oral');
  await page.focus('#view-oral .card:nth-child(3)');
  await page.keyboard.press(' ');
  assert.equal(await panelOpen(page), true);
  assert.equal(await page.evaluate(() => document.body.dataset.lastKeyPrevented), 'true');
  await page.keyboard.press('Escape');
  await page.focus('#view-oral .card:nth-child(3)');
  await page.keyboard.press('Enter');
  assert.equal(await panelOpen(page), true);

  // The card's focus ring.
  await page.keyboard.press('Escape');
  const ring = await page.evaluate(() => {
    const card = document.activeElement;
    const s = getComputedStyle(card);
    return { focused: card.matches('.card:focus-visible'), outline: `${s.outlineWidth} ${s.outlineStyle} ${s.outlineColor}`, offset: s.outlineOffset };
  });
  assert.deepEqual(ring, { focused: true, outline: '2px solid rgb(93, 152, 248)', offset: '2px' });
  await finish(ctx);
});

test('panel: Escape, Close and a click on the backdrop close it and give focus back', async () => {
  const ctx = await open();
  const { page } = ctx;
  const openers = [
    ['#profile-btn', 'profile-btn'],
    ['#si-quiz-bank', 'si-quiz-bank'],
    ['#view-num-landing .card:nth-child(1)', 'card'],
  ];
  const closers = {
    Escape: () => page.keyboard.press('Escape'),
    Close: () => page.click('#tw-off-pclose'),
    backdrop: () => page.mouse.click(20, 400),
  };
  for (const [opener] of openers) {
    for (const [how, close] of Object.entries(closers)) {
      if (opener.startsWith('#view-num-landing')) await page.evaluate(() => document.querySelector('[data-go="num-landing"]').click());
      await page.focus(opener);
      await page.keyboard.press('Enter');
      assert.equal(await panelOpen(page), true, `${opener} opens`);
      assert.equal(await page.isVisible('#tw-off-pdl'), true);
      assert.equal(await focusedId(page), 'tw-off-pdl', `${opener}: focus moves into the panel`);
      // A click inside the card leaves it open.
      await page.click('#tw-off-panel p');
      assert.equal(await panelOpen(page), true);
      await close();
      assert.equal(await panelOpen(page), false, `${opener} ${how}`);
      const back = await page.evaluate((sel) => document.activeElement === document.querySelector(sel), opener);
      assert.equal(back, true, `${opener} ${how}: focus returns`);
    }
  }
  await finish(ctx);
});

test('click routing: the first matching rule wins where two could match', async () => {
  const ctx = await open();
  const { page } = ctx;
  const probes = () => ctx.serviceRequests.filter((r) => r.url.includes(PROBE_PATH)).length;
  const mark = (sel, name, value = '') => page.evaluate(([s, n, v]) => document.querySelector(s).setAttribute(n, v), [sel, name, value]);
  const domClick = (sel) => page.evaluate((s) => document.querySelector(s).click(), sel);

  // data-go before data-net.
  await mark('#view-welcome .card:nth-child(1)', 'data-net');
  await page.click('#view-welcome .card:nth-child(1)');
  assert.deepEqual(await activeView(page), ['view-oral']);
  assert.equal(await panelOpen(page), false);

  // A theme button before data-net.
  await mark('.theme-btn[data-t="amoled"]', 'data-net');
  await page.click('.theme-btn[data-t="amoled"]');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'amoled');
  assert.equal(await panelOpen(page), false);

  // The menu button before data-net.
  await mark('#mobile-menu-btn', 'data-net');
  await domClick('#mobile-menu-btn');
  assert.equal(await page.evaluate(() => document.getElementById('sidebar').classList.contains('open')), true);
  assert.equal(await panelOpen(page), false);
  await domClick('#mobile-menu-btn');
  assert.equal(await page.evaluate(() => document.getElementById('sidebar').classList.contains('open')), false);

  // Retry before data-go: a check by hand (the failure waits 10 s: the second attempt), and the screen stays.
  await mark('#tw-off-retry', 'data-go', 'written');
  const before = probes();
  await page.click('#tw-off-retry');
  await page.waitForFunction(() => document.getElementById('tw-off-status').textContent === 'Trying again in 10 s');
  assert.equal(probes(), before + 1);
  assert.deepEqual(await activeView(page), ['view-oral']);

  // The account button opens the panel even without its mark.
  await page.evaluate(() => document.getElementById('profile-btn').removeAttribute('data-net'));
  await page.click('#profile-btn');
  assert.equal(await panelOpen(page), true);

  // The backdrop before data-go; Close before data-go.
  await mark('#tw-off-panel', 'data-go', 'written');
  await page.mouse.click(20, 400);
  assert.equal(await panelOpen(page), false);
  assert.deepEqual(await activeView(page), ['view-oral']);
  await page.click('#profile-btn');
  await mark('#tw-off-pclose', 'data-go', 'written');
  await page.click('#tw-off-pclose');
  assert.equal(await panelOpen(page), false);
  assert.deepEqual(await activeView(page), ['view-oral']);

  // A click on plain text does nothing.
  await page.click('#view-oral h2');
  assert.deepEqual(await activeView(page), ['view-oral']);
  assert.equal(await panelOpen(page), false);

  // Open downloads before data-go: the page hands over.
  await mark('#tw-off-dl', 'data-go', 'written');
  await Promise.all([page.waitForURL(START), page.click('#tw-off-dl')]);
  await finish(ctx);
});

test('window 700 px wide: the drawer opens and closes, the content scrolls to the top, grids take one column', async () => {
  const ctx = await open({ viewport: { width: 700, height: 820 } });
  const { page } = ctx;
  const state = () => page.evaluate(() => {
    const sidebar = document.getElementById('sidebar');
    return {
      open: sidebar.classList.contains('open'),
      overlay: document.getElementById('sidebar-overlay').classList.contains('open'),
      expanded: document.getElementById('mobile-menu-btn').getAttribute('aria-expanded'),
    };
  });
  const settledAt = (left) => page.waitForFunction((l) => document.getElementById('sidebar').getBoundingClientRect().left === l, left);
  const m = await page.evaluate(() => {
    const s = getComputedStyle(document.getElementById('sidebar'));
    return {
      topbar: document.getElementById('topbar').getBoundingClientRect().height,
      menu: getComputedStyle(document.getElementById('mobile-menu-btn')).display,
      position: s.position,
      width: document.getElementById('sidebar').getBoundingClientRect().width,
      right: document.getElementById('sidebar').getBoundingClientRect().right,
      transition: s.transitionDuration,
      columns: [...document.querySelectorAll('.card-grid, .topic-grid')].map((g) => getComputedStyle(g).gridTemplateColumns.split(' ').length),
      padding: getComputedStyle(document.getElementById('content')).paddingLeft,
    };
  });
  assert.equal(m.topbar, 56);
  assert.notEqual(m.menu, 'none');
  assert.equal(m.position, 'fixed');
  assert.equal(m.width, 280);
  assert.ok(m.right <= 0, 'the drawer starts off-screen');
  assert.match(m.transition, /^0\.3s/);
  assert.ok(m.columns.every((n) => n === 1), JSON.stringify(m.columns));
  assert.equal(m.padding, '16px');

  await page.click('#mobile-menu-btn');
  assert.deepEqual(await state(), { open: true, overlay: true, expanded: 'true' });
  await settledAt(0);
  await page.waitForFunction(() => getComputedStyle(document.getElementById('sidebar-overlay')).opacity === '1');
  const layers = await page.evaluate(() => ({
    overlay: getComputedStyle(document.getElementById('sidebar-overlay')).backgroundColor,
    hit: document.elementFromPoint(600, 400).id,
    drawerHit: document.elementFromPoint(140, 400).closest('#sidebar') !== null,
    header: getComputedStyle(document.querySelector('.drawer-header')).display,
    headerLogo: getComputedStyle(document.querySelector('.drawer-header img')).height,
  }));
  assert.deepEqual(layers, { overlay: 'rgba(0, 0, 0, 0.6)', hit: 'sidebar-overlay', drawerHit: true, header: 'flex', headerLogo: '32px' });
  await page.screenshot({ path: artifactPath('offline-drawer-700.png') });

  // A click on the overlay closes the drawer.
  await page.mouse.click(600, 400);
  assert.deepEqual(await state(), { open: false, overlay: false, expanded: 'false' });
  await settledAt(-280);

  // Choosing a screen closes the drawer and starts the screen at the top.
  await page.evaluate(() => document.querySelector('[data-go="notes-picker"]').click());
  await page.evaluate(() => { document.getElementById('content').scrollTop = 900; });
  assert.ok(await page.evaluate(() => document.getElementById('content').scrollTop) > 0);
  await page.click('#mobile-menu-btn');
  await settledAt(0);
  await page.click('#si-oral');
  assert.deepEqual(await state(), { open: false, overlay: false, expanded: 'false' });
  assert.deepEqual(await activeView(page), ['view-oral']);
  assert.equal(await page.evaluate(() => document.getElementById('content').scrollTop), 0);
  await settledAt(-280);
  await finish(ctx);
});

test('reduced motion cuts the drawer\'s slide; the active screen never waits for an animation', async () => {
  const ctx = await open({ viewport: { width: 700, height: 820 }, reducedMotion: 'reduce' });
  const { page } = ctx;
  const durations = await page.evaluate(() => [getComputedStyle(document.getElementById('sidebar')).transitionDuration,
    getComputedStyle(document.querySelector('.card')).transitionDuration]);
  assert.ok(durations.every((d) => d.split(', ').every((x) => Number.parseFloat(x) <= 0.00001)), durations.join(' '));
  await page.click('#mobile-menu-btn');
  await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left === 0, null, { timeout: 1000 });
  await finish(ctx);
});

test('window 560 px wide: the notice wraps and its two buttons take the full width', async () => {
  for (const [width, full] of [[560, true], [700, false]]) {
    const ctx = await open({ viewport: { width, height: 820 } });
    const { page } = ctx;
    const m = await page.evaluate(() => {
      const banner = document.getElementById('tw-off-banner');
      const s = getComputedStyle(banner);
      const inner = banner.clientWidth - Number.parseFloat(s.paddingLeft) - Number.parseFloat(s.paddingRight);
      const text = document.querySelector('.tw-off-text').getBoundingClientRect();
      const buttons = ['tw-off-dl', 'tw-off-retry'].map((id) => document.getElementById(id).getBoundingClientRect());
      return { inner, widths: buttons.map((b) => b.width), below: buttons.every((b) => b.top >= text.bottom) };
    });
    if (full) {
      assert.deepEqual(m.widths, [m.inner, m.inner], `${width}px`);
      assert.equal(m.below, true);
      await page.screenshot({ path: artifactPath('offline-home-560.png') });
    } else {
      assert.ok(m.widths.every((w) => w < m.inner / 2), `${width}px`);
    }
    await finish(ctx);
  }
});
