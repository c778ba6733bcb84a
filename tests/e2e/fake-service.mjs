// A fake of the service site for the end-to-end tests: an HTTPS server on
// loopback (127.0.0.1 and ::1) that serves the application's entry pages, the
// reachability file and the update area, and records every request with its
// headers. Its pages report what they see (device property, user agent,
// address) by posting to /report.
import http from 'node:http';
import https from 'node:https';
import { readFileSync } from 'node:fs';
import { once } from 'node:events';

// The service page: reports what it sees before any other script of its own.
function appPage(title, body = '') {
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>${title}</title>
<script>
(function () {
  'use strict';
  var d = Object.getOwnPropertyDescriptor(window, '__TW_NATIVE_DEVICE');
  var before = window.__TW_NATIVE_DEVICE;
  var assignmentThrew = false;
  try { (function () { 'use strict'; window.__TW_NATIVE_DEVICE = 'changed'; })(); } catch (e) { assignmentThrew = e instanceof TypeError; }
  var report = {
    href: location.href,
    userAgent: navigator.userAgent,
    device: before === undefined ? null : before,
    afterAssignment: window.__TW_NATIVE_DEVICE === undefined ? null : window.__TW_NATIVE_DEVICE,
    assignmentThrew: assignmentThrew,
    descriptor: d ? { writable: d.writable, enumerable: d.enumerable, configurable: d.configurable } : null,
    inKeys: Object.keys(window).indexOf('__TW_NATIVE_DEVICE') >= 0,
    bridges: { webkit: typeof window.webkit, chromeWebview: typeof (window.chrome && window.chrome.webview), ipc: typeof window.ipc },
    frame: window === window.top ? 'top' : 'child'
  };
  fetch('/report', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(report) });
})();
</script></head><body style="background:#123456;color:#fff"><h1>${title}</h1>${body}</body></html>`;
}

// The application's saved copy for use without a connection: with
// `savedCopy` set, "/app/" and the topic page "/app/topic" register a
// service worker that keeps both in Cache Storage and answers them from there
// first (a ship's link may hang for minutes), refreshing them from the
// network when it can. Each page is two large links: the upper half to the
// other kept page (in the page's own colour), the lower half to
// "/app/exams", which is not kept. Each reports its registration and what
// the cache holds.
export const SAVED_COPY = {
  cache: 'tw-saved-v1',
  kept: ['/app/', '/app/topic'],
  colours: { '/app/': '123456', '/app/topic': '345612', lower: '561234' },
};

const SAVED_COPY_WORKER = `'use strict';
const CACHE = ${JSON.stringify(SAVED_COPY.cache)};
const KEPT = ${JSON.stringify(SAVED_COPY.kept)};
self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(KEPT)).then(() => self.skipWaiting()));
});
self.addEventListener('activate', (event) => { event.waitUntil(self.clients.claim()); });
self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (event.request.method !== 'GET' || url.origin !== self.location.origin || !KEPT.includes(url.pathname)) return;
  event.respondWith(caches.open(CACHE).then((cache) => cache.match(url.pathname).then((kept) => {
    const fresh = fetch(event.request).then((answer) => {
      if (answer.ok) cache.put(url.pathname, answer.clone());
      return answer;
    });
    if (!kept) return fresh;
    fresh.catch(() => {});
    return kept;
  })));
});
`;

function savedCopyPage(pathname) {
  const other = pathname === '/app/' ? '/app/topic' : '/app/';
  const colour = SAVED_COPY.colours[pathname];
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>Saved ${pathname}</title>
<script>
(async function () {
  'use strict';
  var report = { href: location.href, savedCopy: true, controlled: !!(navigator.serviceWorker && navigator.serviceWorker.controller) };
  try {
    await navigator.serviceWorker.register('/app/sw.js', { scope: '/app/' });
    report.scope = (await navigator.serviceWorker.ready).scope;
    var cache = await caches.open(${JSON.stringify(SAVED_COPY.cache)});
    report.kept = (await cache.keys()).map(function (r) { return new URL(r.url).pathname; }).sort();
  } catch (e) {
    report.error = String(e);
  }
  fetch('/report', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(report) })
    .catch(function () {});
})();
</script></head><body style="margin:0">
<a id="kept" href="${other}" style="position:fixed;left:0;top:0;right:0;height:50%;background:#${colour}">${other}</a>
<a id="not-kept" href="/app/exams" style="position:fixed;left:0;bottom:0;right:0;height:50%;background:#${SAVED_COPY.colours.lower}">/app/exams</a>
</body></html>`;
}

export class FakeService {
  constructor({ port, certFile, keyFile, hosts = ['127.0.0.1', '::1', '127.0.0.2'] }) {
    this.port = port;
    this.hosts = hosts;
    this.cert = readFileSync(certFile);
    this.key = readFileSync(keyFile);
    this.requests = [];
    this.reports = [];
    this.connections = [];      // every TCP connection; tls: false for bare connects (probes)
    this.favicon = 'ok';        // 'ok' | 'hang' | 'fail'
    this.manifest = { status: 204, body: '' };
    this.files = new Map();     // path -> { status, type, body }
    this.pages = new Map();     // path -> extra HTML for an app page
    this.cookies = [];          // Set-Cookie values sent with every app page
    this.servers = [];
    this.sockets = new Set();
    this.waiters = [];
    this.holds = new Map();     // path -> promise that must settle before the answer
    this.served = [];           // file answers: { path, status, start, bytes, range, ifRange }
    this.redirects = new Map(); // path -> address answered with 302
    this.pageDelay = 0;         // ms before each application page is answered (a slow link)
    this.savedCopy = false;     // the application with a service worker (SAVED_COPY)
    this.plain = { servers: [], requests: [], connections: [] };  // the plain-HTTP listener
  }

  // A plain-HTTP listener on `port` (127.0.0.1 and ::1) that answers every
  // request with a small page and records every request and TCP connection:
  // what the window must never send to an address it hands over.
  async startPlain(port) {
    for (const host of ['127.0.0.1', '::1']) {
      const server = http.createServer((req, res) => {
        this.plain.requests.push({ method: req.method, url: req.url, headers: req.headers, time: Date.now() });
        res.writeHead(301, { Location: `https://localhost:${this.port}${req.url}` }).end();
      });
      server.on('connection', (s) => {
        this.sockets.add(s);
        s.on('close', () => this.sockets.delete(s));
        this.plain.connections.push({ time: Date.now() });
      });
      server.listen(port, host);
      await once(server, 'listening');
      this.plain.servers.push(server);
    }
  }

  async stopPlain() {
    const closed = this.plain.servers.map((s) => new Promise((r) => s.close(r)));
    this.plain.servers = [];
    await Promise.all(closed);
  }

  async start() {
    for (const host of this.hosts) {
      const server = https.createServer({ cert: this.cert, key: this.key }, (req, res) => this.handle(req, res));
      server.on('connection', (s) => {
        this.sockets.add(s);
        s.on('close', () => this.sockets.delete(s));
        this.connections.push({ time: Date.now(), key: `${s.remoteAddress}:${s.remotePort}`, tls: false });
      });
      server.on('secureConnection', (t) => {
        const c = this.connections.findLast((x) => x.key === `${t.remoteAddress}:${t.remotePort}`);
        if (c) c.tls = true;
      });
      server.listen(this.port, host);
      await once(server, 'listening');
      this.servers.push(server);
    }
    return this;
  }

  // Forgets what was recorded so far (what it serves stays as set).
  reset() {
    this.pageDelay = 0;
    this.requests = [];
    this.reports = [];
    this.connections = [];
    this.plain.requests = [];
    this.plain.connections = [];
  }

  // Stops answering: every server closes and open connections are cut.
  async stop() {
    const closed = this.servers.map((s) => new Promise((r) => s.close(r)));
    for (const s of this.sockets) s.destroy();
    await Promise.all(closed);
    this.servers = [];
  }

  handle(req, res) {
    const url = new URL(req.url, `https://localhost:${this.port}`);
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', async () => {
      if (this.holds.has(url.pathname)) await this.holds.get(url.pathname);
      if (this.pageDelay && url.pathname.startsWith('/app/') && url.pathname !== '/app/assets/favicon.svg')
        await new Promise((resolve) => setTimeout(resolve, this.pageDelay));
      const entry = {
        method: req.method, path: url.pathname, url: req.url, headers: req.headers, time: Date.now(), body,
        local: req.socket.localAddress,
      };
      this.requests.push(entry);
      if (url.pathname === '/report' && req.method === 'POST') {
        try { this.reports.push(JSON.parse(body)); } catch { /* a page that posts garbage is ignored */ }
        res.writeHead(204).end();
      } else if (this.redirects.has(url.pathname)) {
        res.writeHead(302, { Location: this.redirects.get(url.pathname) }).end();
      } else if (url.pathname === '/app/assets/favicon.svg') {
        if (this.favicon === 'hang') return;  // never answers
        if (this.favicon === 'fail') { req.socket.destroy(); return; }
        res.writeHead(200, { 'Content-Type': 'image/svg+xml' }).end('<svg xmlns="http://www.w3.org/2000/svg"/>');
      } else if (url.pathname === '/downloads/windows/latest.json') {
        const m = this.manifest;
        if (m.hang) return;
        res.writeHead(m.status, { 'Content-Type': 'application/json' }).end(m.body);
      } else if (this.files.has(url.pathname)) {
        this.serveFile(req, res, url.pathname, this.files.get(url.pathname));
      } else if (this.savedCopy && url.pathname === '/app/sw.js') {
        res.writeHead(200, { 'Content-Type': 'text/javascript', 'Cache-Control': 'no-cache' }).end(SAVED_COPY_WORKER);
      } else if (this.savedCopy && SAVED_COPY.kept.includes(url.pathname)) {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(savedCopyPage(url.pathname));
      } else if (url.pathname === '/embed') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(appPage('Embedded'));
      } else if (url.pathname.startsWith('/app/') || this.pages.has(url.pathname)) {
        const headers = { 'Content-Type': 'text/html; charset=utf-8' };
        if (this.cookies.length) headers['Set-Cookie'] = this.cookies;
        res.writeHead(200, headers).end(appPage(`Service ${url.pathname}`, this.pages.get(url.pathname) || ''));
      } else {
        res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      }
      for (const w of [...this.waiters]) w();
    });
  }

  // Answers a file of `files`: { body, status, type } and optionally
  //   disposition         its Content-Disposition header (an attachment)
  //   etag, lastModified  validators sent with it
  //   ranges              honour "Range: bytes=N-" (206) unless If-Range names
  //                       another validator (200); N past the end is 416
  //   cuts                [offset or null, ...]: the i-th request is cut
  //                       (connection closed) once that file offset was sent
  //   rate                bytes per second, sent in small pieces (a slow link)
  // Every answer is recorded in `served` with the bytes of body it sent.
  serveFile(req, res, path, f) {
    const body = f.body;
    f.requests = (f.requests ?? 0) + 1;
    const headers = { 'Content-Type': f.type || 'application/octet-stream' };
    if (f.disposition) headers['Content-Disposition'] = f.disposition;
    if (f.etag) headers.ETag = f.etag;
    if (f.lastModified) headers['Last-Modified'] = f.lastModified;
    let status = f.status || 200;
    let start = 0;
    const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
    const ifRange = req.headers['if-range'];
    const rangeHolds = ifRange === undefined || ifRange === f.etag || ifRange === f.lastModified;
    if (f.ranges && status === 200 && range && rangeHolds) {
      start = Number(range[1]);
      if (start >= body.length) {
        this.served.push({ path, status: 416, start, bytes: 0, range: req.headers.range, ifRange });
        res.writeHead(416, { ...headers, 'Content-Range': `bytes */${body.length}` }).end();
        return;
      }
      status = 206;
      headers['Content-Range'] = `bytes ${start}-${body.length - 1}/${body.length}`;
    }
    const cut = (f.cuts ?? [])[f.requests - 1];
    const end = cut !== undefined && cut !== null ? Math.max(start, Math.min(cut, body.length)) : body.length;
    const record = { path, status, start, bytes: 0, range: req.headers.range, ifRange };
    this.served.push(record);
    headers['Content-Length'] = body.length - start;
    res.writeHead(status, headers);
    const piece = f.rate ? Math.max(1, Math.floor(f.rate / 10)) : 64 * 1024;
    let at = start;
    const pump = () => {
      if (res.destroyed) return;
      if (at >= end) {
        if (end < body.length) res.socket?.destroy();  // the cut
        else res.end();
        return;
      }
      const next = Math.min(end, at + piece);
      const chunk = body.subarray(at, next);
      record.bytes += chunk.length;
      at = next;
      if (at >= end && end < body.length) {
        // The cut, once the last piece has reached the connection.
        res.write(chunk, () => res.socket?.destroy());
        return;
      }
      const more = res.write(chunk);
      if (f.rate) setTimeout(pump, 100);
      else if (more) setImmediate(pump);
      else res.once('drain', pump);
    };
    pump();
  }

  // TCP connections opened after `since` that never started TLS: the client's
  // connectivity probes, which connect and close without sending anything.
  bareConnectionsSince(since) {
    return this.connections.filter((c) => c.time >= since && !c.tls).length;
  }

  // Resolves with the first recorded item that satisfies `predicate`.
  async waitFor(list, predicate, ms = 20000, what = 'request') {
    const deadline = Date.now() + ms;
    for (;;) {
      const found = this[list].find(predicate);
      if (found) return found;
      if (Date.now() > deadline) throw new Error(`no ${what} arrived in ${ms} ms`);
      await new Promise((resolve) => {
        const timer = setTimeout(done, 250);
        function done() { clearTimeout(timer); this_.waiters = this_.waiters.filter((w) => w !== done); resolve(); }
        const this_ = this;
        this.waiters.push(done);
      });
    }
  }

  waitForRequest(predicate, ms) { return this.waitFor('requests', predicate, ms, 'request'); }
  waitForReport(predicate, ms) { return this.waitFor('reports', predicate, ms, 'report'); }
}
