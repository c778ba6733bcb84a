// HTTPS test server on 127.0.0.1 for the updater's tests.
//
//   node https_server.mjs DATA_DIR CERT_PEM KEY_PEM
//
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
//     "raw"     `raw` is written as it is (status line and all)
// Paths without a route answer 404.
import fs from 'node:fs';
import path from 'node:path';
import tls from 'node:tls';

const [dir, certFile, keyFile] = process.argv.slice(2);
const reasons = { 200: 'OK', 204: 'No Content', 301: 'Moved Permanently', 302: 'Found', 404: 'Not Found',
                  500: 'Internal Server Error' };

function routes() {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, 'routes.json'), 'utf8'));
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

function answer(socket, target) {
  const route = routes()[target.split('?')[0]];
  if (!route) {
    socket.end(head(404, { 'Content-Length': 9, Connection: 'close' }) + 'not found');
    return;
  }
  const status = route.status ?? 200;
  const headers = { Connection: 'close', ...(route.headers ?? {}) };
  switch (route.mode ?? 'normal') {
    case 'hang':
      return;
    case 'raw':
      socket.end(route.raw);
      return;
    case 'endless':
      socket.write(head(status, headers));
      endless(socket);
      return;
    case 'stall':
      socket.write(head(status, { ...headers, 'Content-Length': route.length }));
      socket.write(Buffer.alloc(route.sent, 0x42));
      return;
    default: {
      const body = route.body_file ? fs.readFileSync(path.join(dir, route.body_file)) : Buffer.from(route.body ?? '');
      socket.write(head(status, { ...headers, 'Content-Length': body.length }));
      socket.end(body);
    }
  }
}

const server = tls.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (socket) => {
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
    fs.appendFileSync(path.join(dir, 'requests.jsonl'), JSON.stringify({ method, target, headers }) + '\n');
    answer(socket, target);
  };
  socket.on('data', onData);
});
server.on('tlsClientError', () => {});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
