// HTTPS test server on 127.0.0.1 for the updater's tests.
//
//   node https_server.mjs DATA_DIR CERT_PEM KEY_PEM [plain]
//
// With "plain", the same server speaks unencrypted HTTP instead.
// Prints its port on the first line of standard output and ends when its
// standard input closes. Every request is appended to DATA_DIR/requests.jsonl
// before it is answered. Answers come from DATA_DIR/routes.json, read anew for
// each request: { "/path": route, ... }, where a route has
//   status (200), headers ({}), body (text) or body_file (relative to
//   DATA_DIR), and mode:
//     "normal"  the answer with Content-Length, then the connection closes
//     "hang"    nothing at all is sent
//     "endless" 200 without Content-Length, then data without end
//     "stall"   headers announcing `length` bytes, `sent` of them, then silence
//     "trickle" headers announcing `length` bytes, then one byte every `interval_ms`
//     "raw"     `raw` is written as it is (status line and all)
// A "normal" route may also carry:
//   etag, last_modified  sent as ETag and Last-Modified
//   ranges               true: a "Range: bytes=N-" request is answered 206 from
//                        N, unless its If-Range names another validator (200)
//                        or N is past the end (416)
//   ignore_if_range      true: the range is served whatever If-Range says
//   cuts                 [offset or null, ...]: the i-th request of the path
//                        since the routes last changed is cut (connection
//                        closed) once the body reached that offset of the file
// Paths without a route answer 404. Each logged request of a normal route
// records what was served: { status, start, bytes }.
import fs from 'node:fs';
import path from 'node:path';
import net from 'node:net';
import tls from 'node:tls';

const [dir, certFile, keyFile, mode] = process.argv.slice(2);
const reasons = { 200: 'OK', 204: 'No Content', 301: 'Moved Permanently', 302: 'Found', 404: 'Not Found',
                  500: 'Internal Server Error' };

const counts = new Map();  // path -> requests answered since the routes last changed
let routesText;

function routes() {
  try {
    const text = fs.readFileSync(path.join(dir, 'routes.json'), 'utf8');
    if (text !== routesText) counts.clear();
    routesText = text;
    return JSON.parse(text);
  } catch {
    return {};
  }
}

function head(status, headers) {
  let text = `HTTP/1.1 ${status} ${reasons[status] ?? 'Status'}\r\n`;
  for (const [name, value] of Object.entries(headers)) text += `${name}: ${value}\r\n`;
  return text + '\r\n';
}

function endless(socket) {
  const chunk = Buffer.alloc(64 * 1024, 0x41);
  const pump = () => {
    while (!socket.destroyed && socket.write(chunk)) {}
    if (!socket.destroyed) socket.once('drain', pump);
  };
  pump();
}

// Status, first byte and body of a "normal" answer to a request with these headers.
function plan(route, body, headers) {
  const range = /^bytes=(\d+)-$/.exec(headers.range ?? '');
  if (!route.ranges || !range) return { status: route.status ?? 200, start: 0 };
  const ifRange = headers['if-range'];
  if (!route.ignore_if_range && ifRange !== undefined && ifRange !== route.etag && ifRange !== route.last_modified)
    return { status: route.status ?? 200, start: 0 };
  const start = Number(range[1]);
  if (start >= body.length) return { status: 416, start: 0 };
  return { status: 206, start };
}

function answer(socket, target, headers, log) {
  const route = routes()[target.split('?')[0]];
  if (!route) {
    log();
    socket.end(head(404, { 'Content-Length': 9, Connection: 'close' }) + 'not found');
    return;
  }
  if ((route.mode ?? 'normal') !== 'normal') log();
  const status = route.status ?? 200;
  const answerHeaders = { Connection: 'close', ...(route.headers ?? {}) };
  switch (route.mode ?? 'normal') {
    case 'hang':
      return;
    case 'raw':
      socket.end(route.raw);
      return;
    case 'trickle': {
      socket.write(head(status, { ...answerHeaders, 'Content-Length': route.length }));
      let sent = 0;
      const timer = setInterval(() => {
        if (socket.destroyed || sent >= route.length) {
          clearInterval(timer);
          socket.end();
          return;
        }
        socket.write(Buffer.from([0x42]));
        sent += 1;
      }, route.interval_ms);
      return;
    }
    case 'endless':
      socket.write(head(status, answerHeaders));
      endless(socket);
      return;
    case 'stall':
      socket.write(head(status, { ...answerHeaders, 'Content-Length': route.length }));
      socket.write(Buffer.alloc(route.sent, 0x42));
      return;
    default: {
      const body = route.body_file ? fs.readFileSync(path.join(dir, route.body_file)) : Buffer.from(route.body ?? '');
      const key = target.split('?')[0];
      const index = counts.get(key) ?? 0;
      counts.set(key, index + 1);
      const p = plan(route, body, headers);
      const extra = {};
      if (route.etag) extra.ETag = route.etag;
      if (route.last_modified) extra['Last-Modified'] = route.last_modified;
      if (route.ranges) extra['Accept-Ranges'] = 'bytes';
      if (p.status === 416) {
        log({ status: 416, start: 0, bytes: 0 });
        socket.end(head(416, { ...answerHeaders, ...extra, 'Content-Range': `bytes */${body.length}`, 'Content-Length': 0 }));
        return;
      }
      if (p.status === 206) extra['Content-Range'] = `bytes ${p.start}-${body.length - 1}/${body.length}`;
      const cut = (route.cuts ?? [])[index];
      const end = cut !== undefined && cut !== null ? Math.max(p.start, Math.min(cut, body.length)) : body.length;
      log({ status: p.status, start: p.start, bytes: end - p.start });
      socket.write(head(p.status, { ...answerHeaders, ...extra, 'Content-Length': body.length - p.start }));
      if (end < body.length) {
        socket.write(body.subarray(p.start, end), () => socket.destroy());
        return;
      }
      socket.end(body.subarray(p.start));
    }
  }
}

const onConnection = (socket) => {
  socket.on('error', () => {});
  let received = Buffer.alloc(0);
  const onData = (data) => {
    received = Buffer.concat([received, data]);
    const end = received.indexOf('\r\n\r\n');
    if (end < 0) return;
    socket.off('data', onData);
    const lines = received.subarray(0, end).toString('latin1').split('\r\n');
    const [method, target] = lines[0].split(' ');
    const headers = {};
    for (const line of lines.slice(1)) {
      const colon = line.indexOf(':');
      headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    const log = (served) =>
      fs.appendFileSync(path.join(dir, 'requests.jsonl'), JSON.stringify({ method, target, headers, served }) + '\n');
    answer(socket, target, headers, log);
  };
  socket.on('data', onData);
};
const server = mode === 'plain'
  ? net.createServer(onConnection)
  : tls.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, onConnection);
server.on('tlsClientError', () => {});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
