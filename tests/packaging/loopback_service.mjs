// The service site as the package tests need it, over HTTPS on loopback:
//
//   node loopback_service.mjs CERT_PEM KEY_PEM PORT LOG [PREFIX DIR]
//
// Every request is appended to LOG as one JSON line ({method, host, path})
// before it is answered. Paths under PREFIX are files of DIR (an APT
// repository): 200 with the file, 404 when there is none; files are read anew
// for each request, so a test can change what is served between requests.
// Every other path answers 200 with a small page of the service. Listens on
// PORT of the loopback, IPv4 and IPv6 (run it in a network namespace of the
// test's own for 443),
// prints "ready" once it does and ends when its standard input closes.
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const [certFile, keyFile, port, log, prefix, root] = process.argv.slice(2);
const page = '<!doctype html><html><head><title>Tide-Wise service</title></head><body>service</body></html>';

function fileFor(urlPath) {
  if (!prefix || !urlPath.startsWith(prefix)) return null;
  const relative = decodeURIComponent(urlPath.slice(prefix.length));
  const file = path.resolve(root, relative);
  if (file !== root && !file.startsWith(root + path.sep)) return undefined;
  return file;
}

const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) },
  (request, response) => {
    const urlPath = new URL(request.url, 'https://service').pathname;
    fs.appendFileSync(log, JSON.stringify({ method: request.method, host: request.headers.host, path: urlPath }) + '\n');
    const file = fileFor(urlPath);
    let body;
    let type = 'text/html; charset=utf-8';
    if (file === null) {
      body = Buffer.from(page);
    } else {
      try {
        body = fs.readFileSync(file);
        type = 'application/octet-stream';
      } catch {
        response.writeHead(404, { 'Content-Length': 0 });
        response.end();
        return;
      }
    }
    response.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length, 'Cache-Control': 'no-store' });
    response.end(request.method === 'HEAD' ? undefined : body);
  });

// A client that does not trust the certificate shows up here, not as a request.
server.on('tlsClientError', (error) => {
  fs.appendFileSync(log, JSON.stringify({ tls_error: error.code ?? error.message }) + '\n');
});

server.listen(Number(port), '::', () => process.stdout.write('ready\n'));
process.stdin.resume();
process.stdin.on('end', () => {
  server.closeAllConnections();
  server.close(() => process.exit(0));
});
