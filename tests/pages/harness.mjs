// Shared set-up of the page tests: the bundle served by the client's own
// serving code on loopback, Debian's Chromium driven by playwright-core, the
// service site faked by request routing, and a record of every script error
// and policy violation.
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { once } from 'node:events';
import path from 'node:path';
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

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, headless: true });
}

// Opens a fresh context whose service site is answered by `serve(route, url)`;
// any other outside address is refused. Returns the page and the problems seen.
export async function openContext(browser, bundleOrigin, { serve, viewport, colorScheme, offline } = {}) {
  const context = await browser.newContext({ viewport: viewport || { width: 1280, height: 820 }, colorScheme });
  const serviceRequests = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin === bundleOrigin) return route.continue();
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
