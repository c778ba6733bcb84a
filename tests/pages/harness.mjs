// Shared set-up of the page tests: the bundle served by the client's own
// serving code on loopback, Debian's Chromium driven by playwright-core, the
// service site faked by request routing, and a record of every script error
// and policy violation.
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { once } from 'node:events';
import path from 'node:path';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

export const SITE = process.env.TW_SITE_ORIGIN || 'https://tidewise.example';
export const ARTIFACTS = process.env.TW_ARTIFACTS || path.resolve('test-artifacts');

// Flags Chromium needs on this machine: root, no GPU, no network of its own.
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
];

export async function startBundleServer() {
  const exe = process.env.TW_BUNDLE_SERVER;
  if (!exe) throw new Error('TW_BUNDLE_SERVER must name the bundle_server executable');
  const child = spawn(exe, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  for await (const chunk of child.stdout) {
    text += chunk;
    if (text.includes('\n')) break;
  }
  const port = Number.parseInt(text, 10);
  if (!port) throw new Error('bundle_server did not report a port');
  return {
    origin: `http://127.0.0.1:${port}`,
    async stop() {
      child.kill();
      if (child.exitCode === null) await once(child, 'exit');
    },
  };
}

// Registers the suite's set-up: the bundle server and one browser for all its
// tests. The returned object holds them once the suite has started.
export function useBundleAndBrowser() {
  const env = { server: undefined, browser: undefined };
  before(async () => {
    env.server = await startBundleServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.stop();
  });
  return env;
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, headless: true });
}

// Opens a fresh context whose service site is answered by `serve(route, url)`;
// any other outside address is refused. Returns the page and the problems seen.
// `offline` takes the browser's own network away (navigator.onLine is false,
// and "online" fires when it is given back); requests answered here still get
// their answers, and the bundle is then fetched by Playwright on the page's
// behalf, so the real pages with their real headers still load.
export async function openContext(browser, bundleOrigin, { serve, viewport, colorScheme, offline } = {}) {
  const context = await browser.newContext({ viewport: viewport || { width: 1280, height: 820 }, colorScheme });
  const serviceRequests = [];
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin === bundleOrigin) {
      if (offline) return route.fulfill({ response: await route.fetch() });
      return route.continue();
    }
    if (url.origin === SITE) {
      serviceRequests.push({ url: url.href, time: Date.now() });
      if (serve) return serve(route, url);
      return route.fulfill({ status: 200, contentType: 'text/html', body: '<!DOCTYPE html><title>app</title>' });
    }
    return route.abort('blockedbyclient');
  });
  if (offline) await context.setOffline(true);
  const page = await context.newPage();
  const problems = watchProblems(page);
  return { context, page, problems, serviceRequests };
}

// Script errors, failed console errors and content-security-policy refusals.
export function watchProblems(page) {
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource|net::ERR_/.test(m.text())) problems.push(`console: ${m.text()}`);
    if (/Content Security Policy/i.test(m.text())) problems.push(`csp: ${m.text()}`);
  });
  return problems;
}

export function artifactPath(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

// ---------- Offline page ----------

export const OFFLINE_PATH = '/offline/index.html';
export const PROBE_PATH = '/app/assets/favicon.svg';
// Where the page clock of the offline page tests starts, paused.
export const CLOCK_START = Date.parse('2030-01-01T08:00:00Z');

// Runs in every document before its scripts: the browser's network flag under
// the test's control unless `online` is null (no network of its own is taken
// away, so the bundle still loads), storage that fails the way a disabled or full store does, and policy
// violations reported on the console, where watchProblems sees them.
function offlineInitScript({ online, storage }) {
  if (online !== null) {
    let flag = online;
    Object.defineProperty(Navigator.prototype, 'onLine', { configurable: true, get: () => flag });
    Object.defineProperty(window, '__twTestSetOnline', {
      value: (value) => {
        flag = value;
        window.dispatchEvent(new Event(value ? 'online' : 'offline'));
      },
    });
  }
  if (storage === 'access-throws') {
    for (const name of ['localStorage', 'sessionStorage']) {
      Object.defineProperty(window, name, {
        configurable: true,
        get() { throw new DOMException('The operation is insecure.', 'SecurityError'); },
      });
    }
  } else if (storage === 'methods-throw') {
    for (const name of ['getItem', 'setItem', 'removeItem']) {
      Storage.prototype[name] = () => { throw new DOMException('The quota has been exceeded.', 'QuotaExceededError'); };
    }
  }
  document.addEventListener('securitypolicyviolation', (e) => {
    console.error(`Content Security Policy violation: ${e.violatedDirective} ${e.blockedURI}`);
  });
}

// Opens the offline page under a paused page clock (CLOCK_START + 1 s).
//   online: what navigator.onLine reports (default true); setOnline(page, v) changes it later.
//   offline: the browser's network really taken away instead (see openContext);
//     navigator.onLine is then the browser's own, and context.setOffline(false) gives it back.
//   query: the page address's query, without "?", as the native side writes it.
//   session, local: page storage of the local origin to set before the first load.
//   storage: 'access-throws' or 'methods-throw' to make page storage fail.
// Also returns `outside`, every request that left the bundle origin.
export async function openOfflinePage(browser, bundleOrigin, options = {}) {
  const { online = true, query, session, local, storage, reducedMotion, ...contextOptions } = options;
  const ctx = await openContext(browser, bundleOrigin, contextOptions);
  const { context, page } = ctx;
  const outside = [];
  page.on('request', (r) => { if (!r.url().startsWith(`${bundleOrigin}/`)) outside.push(r.url()); });
  if (reducedMotion) await page.emulateMedia({ reducedMotion });
  await page.clock.install({ time: CLOCK_START });
  await page.clock.pauseAt(CLOCK_START + 1000);
  if (session || local) {
    // The updating page runs no script: a neutral document of the same origin.
    await page.goto(`${bundleOrigin}/updating.html`);
    await page.evaluate(({ s, l }) => {
      for (const [k, v] of Object.entries(s || {})) sessionStorage.setItem(k, v);
      for (const [k, v] of Object.entries(l || {})) localStorage.setItem(k, v);
    }, { s: session, l: local });
  }
  await context.addInitScript(offlineInitScript, { online: contextOptions.offline ? null : online, storage });
  const url = `${bundleOrigin}${OFFLINE_PATH}${query ? `?${query}` : ''}`;
  await page.goto(url);
  return { ...ctx, outside, url };
}

export async function setOnline(page, value) {
  await page.evaluate((v) => window.__twTestSetOnline(v), value);
}
