// Shared set-up of the end-to-end tests: a private Xvfb display, the real
// client started with a private home, and what the tests ask of the X server.
import { spawn, execFile } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { once } from 'node:events';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const CLIENT = process.env.TW_CLIENT;
export const X11_TOOL = process.env.TW_X11_TOOL;
export const ARTIFACTS = process.env.TW_ARTIFACTS || path.resolve('test-artifacts');

export function artifactPath(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

// Starts Xvfb on a free display number; resolves to { display, stop() }.
export async function startXvfb({ width = 1600, height = 1000 } = {}) {
  const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let text = '';
  for await (const chunk of xvfb.stdout) {
    text += chunk;
    if (text.includes('\n')) break;
  }
  const number = Number.parseInt(text, 10);
  if (Number.isNaN(number)) throw new Error('Xvfb did not report its display');
  return {
    display: `:${number}`,
    async stop() {
      if (xvfb.exitCode === null) {
        xvfb.kill();
        await once(xvfb, 'exit');
      }
    },
  };
}

// Starts the client with a private home; resolves when it was spawned.
// The returned object collects output and the exit status.
// A `home` given by the caller is kept when the client stops (for a second
// run with the same profile); the caller removes it. `wrap(command, args)`
// gives the command line that runs the client elsewhere (inside a network
// namespace: `ip netns exec`, which becomes the client itself).
// The environment of a program that keeps everything in `home`: its data,
// cache, settings and runtime folders.
export function privateHomeEnv(home) {
  return {
    PATH: process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_RUNTIME_DIR: home,
  };
}

export function startClient({ display, args = [], env = {}, prepare, home: givenHome, wrap } = {}) {
  const home = givenHome ?? mkdtempSync(path.join(tmpdir(), 'tw-e2e-'));
  if (prepare) env = { ...env, ...prepare({ home }) };
  const [command, commandArgs] = wrap ? wrap(CLIENT, args) : [CLIENT, args];
  const child = spawn(command, commandArgs, {
    env: {
      ...privateHomeEnv(home),
      // Builds with sanitizers (the e2e preset): report and exit on the first
      // fault; leaks of the toolkit at exit are not ours to count.
      ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=0',
      UBSAN_OPTIONS: 'print_stacktrace=1',
      ...(display ? { DISPLAY: display } : {}),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
    // A process group of its own, so that stopping it also ends the web
    // engine's helper processes.
    detached: true,
  });
  // `events` holds each diagnostics line with the time it arrived (test
  // builds log every navigation decision and connectivity note).
  const client = { child, home, stdout: '', stderr: '', events: [] };
  let partial = '';
  child.stdout.on('data', (d) => { client.stdout += d; });
  child.stderr.on('data', (d) => {
    client.stderr += d;
    const lines = (partial + d).split('\n');
    partial = lines.pop();
    const time = Date.now();
    for (const text of lines) client.events.push({ time, text });
  });
  // Resolves with the first event whose text matches `pattern` (arrived at or after `since`).
  client.waitForEvent = async (pattern, ms = 20000, since = 0) => {
    const deadline = Date.now() + ms;
    for (;;) {
      const found = client.events.find((e) => e.time >= since && pattern.test(e.text));
      if (found) return found;
      if (Date.now() > deadline) throw new Error(`no event ${pattern} in ${ms} ms; log:\n${client.stderr}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  client.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  client.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await client.exited;
    }
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* the group is already gone */ }
    if (!givenHome) rmSync(home, { recursive: true, force: true });
    // A fault the sanitizers found fails the test that met it, whatever it checked.
    const report = client.stderr.match(/^.*(ERROR: AddressSanitizer|runtime error:).*$/m);
    if (report) throw new Error(`the client hit a sanitizer fault: ${report[0]}\n${client.stderr}`);
  };
  return client;
}

// A service whose link is lost on `port` of each address: handshakes hang
// (tests/e2e/lost_listener.cpp). Resolves once it is in place.
export async function startLostListener(port, addresses = ['127.0.0.1', '::1']) {
  const child = spawn(process.env.TW_LOST_LISTENER, [String(port), ...addresses], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  await withTimeout(new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => { out += d; if (out.includes('ready')) resolve(); });
    child.on('exit', (code) => reject(new Error(`lost_listener ended with ${code}`)));
  }), 5000, 'lost listener');
  return {
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGKILL');
        await once(child, 'exit');
      }
    },
  };
}

export async function x11(display, ...args) {
  const { stdout } = await run(X11_TOOL, args, { env: { ...process.env, DISPLAY: display } });
  return stdout.trim();
}

// The client's window: its size and place on the screen.
export async function windowBox(display) {
  const [w, h, x, y] = (await x11(display, 'find', 'Tide-Wise', '10000')).split(' ').map(Number);
  return { w, h, x, y };
}

// Closes the client's window as a person would, waits up to 15 s for it to
// end, then makes sure every process of it has ended.
export async function closeClient(display, client) {
  await x11(display, 'close', 'Tide-Wise').catch(() => {});
  await withTimeout(client.exited, 15000, 'exit').catch(() => {});
  await client.stop();
}

// Waits until a screen point shows the colour (RRGGBB), or one of a list of
// colours; resolves to the colour seen, or throws after `ms`.
export async function waitForPixel(display, x, y, colour, ms = 20000) {
  const wanted = Array.isArray(colour) ? colour : [colour];
  const deadline = Date.now() + ms;
  let seen;
  while (Date.now() < deadline) {
    seen = await x11(display, 'pixel', String(x), String(y)).catch(() => undefined);
    if (wanted.includes(seen)) return seen;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`pixel ${x},${y} is ${seen}, not ${wanted.join(' or ')}`);
}

export async function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: timed out`)), ms); });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Registers the hand-off recorder as the default handler of web and mail
// addresses in a client's private home; returns the log file it writes.
export function installHandoffRecorder(client) {
  const apps = path.join(client.home, 'data', 'applications');
  mkdirSync(apps, { recursive: true });
  mkdirSync(path.join(client.home, 'config'), { recursive: true });
  const recorder = path.resolve(path.dirname(new URL(import.meta.url).pathname), 'handoff-recorder.sh');
  writeFileSync(path.join(apps, 'tw-handoff.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Hand-off recorder', `Exec=${recorder} %u`, 'NoDisplay=true',
    'MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;', '',
  ].join('\n'));
  writeFileSync(path.join(client.home, 'config', 'mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/https=tw-handoff.desktop', 'x-scheme-handler/http=tw-handoff.desktop',
    'x-scheme-handler/mailto=tw-handoff.desktop', '',
  ].join('\n'));
  return path.join(client.home, 'handoff.log');
}

export function readLines(file) {
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
}
