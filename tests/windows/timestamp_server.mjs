// An RFC 3161 time-stamp server on 127.0.0.1 for the signing tests:
//
//   node timestamp_server.mjs DIR
//
// DIR holds ts.cnf (openssl's [tsa] section), tsa.pem, tsa.key and chain.pem.
// Each POSTed TimeStampReq is answered by `openssl ts -reply`; the count of
// answered requests is kept in DIR/requests. Prints its port on the first line
// of standard output and ends when its standard input closes.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const [dir] = process.argv.slice(2);
let answered = 0;

const server = http.createServer((request, response) => {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    try {
      if (request.method !== 'POST') throw new Error(`${request.method} is not a time-stamp request`);
      const query = path.join(dir, 'request.tsq');
      const reply = path.join(dir, 'reply.tsr');
      fs.writeFileSync(query, Buffer.concat(chunks));
      execFileSync('openssl', ['ts', '-reply', '-config', path.join(dir, 'ts.cnf'), '-queryfile', query,
                               '-signer', path.join(dir, 'tsa.pem'), '-inkey', path.join(dir, 'tsa.key'),
                               '-chain', path.join(dir, 'chain.pem'), '-out', reply],
                   { cwd: dir, stdio: 'ignore' });
      const body = fs.readFileSync(reply);
      fs.writeFileSync(path.join(dir, 'requests'), `${++answered}\n`);
      response.writeHead(200, { 'Content-Type': 'application/timestamp-reply', 'Content-Length': body.length });
      response.end(body);
    } catch (error) {
      process.stderr.write(`time-stamp server: ${error.message}\n`);
      response.writeHead(500, { 'Content-Length': 0 });
      response.end();
    }
  });
});

server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.stdin.resume();
process.stdin.on('end', () => server.close(() => process.exit(0)));
