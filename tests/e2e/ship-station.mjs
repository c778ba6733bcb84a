// What stands on a ship's own loopback in the ship's-network tests: started
// inside the ship's namespace by ship-network.mjs (through `ip netns exec`),
// it listens on the ship's 127.0.0.1 and ::1 and either
//   relays each connection, byte for byte, to an address on the shore
//     { "mode": "relay", "routes": [{ "port": 47443, "host": "10.213.0.1", "to": 47443 }, ...] }
//   or plays a crew-internet sign-in portal: TLS with the portal's own
//   certificate on the site's port, plain HTTP on the other, every request
//   answered with a redirect to the sign-in page
//     { "mode": "portal", "httpsPort": 47443, "httpPort": 47080,
//       "cert": "<pem>", "key": "<pem>", "signIn": "http://10.213.0.1:47880/login" }
// It writes one JSON line per event on standard output ({"event":"ready"}
// once every listener is up, then "request" and "tls-failure" events) and
// ends when standard input closes: its starter is gone or done with it.
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { once } from 'node:events';
import { joinSockets } from './tcp-join.mjs';

const LOOPBACK = ['127.0.0.1', '::1'];
const config = JSON.parse(process.argv[2]);
const emit = (event) => process.stdout.write(`${JSON.stringify({ time: Date.now(), ...event })}\n`);

async function listen(server, port, host) {
  server.listen(port, host);
  try {
    await once(server, 'listening');
    return true;
  } catch (error) {
    // A machine without IPv6 on loopback has no ::1 to intercept.
    if (host === '::1' && (error.code === 'EADDRNOTAVAIL' || error.code === 'EAFNOSUPPORT')) return false;
    throw error;
  }
}

function relay(route) {
  return net.createServer((inbound) => {
    joinSockets(inbound, net.connect({ host: route.host, port: route.to }));
  });
}

function portalAnswer(scheme) {
  return (req, res) => {
    const wanted = `${scheme}://${req.headers.host ?? 'localhost'}${req.url}`;
    emit({ event: 'request', scheme, method: req.method, host: req.headers.host ?? null, url: req.url });
    const location = `${config.signIn}?continue=${encodeURIComponent(wanted)}`;
    res.writeHead(302, { Location: location, 'Cache-Control': 'no-store', 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><a href="${location}">Crew internet: sign in</a>`);
  };
}

const servers = [];
try {
  if (config.mode === 'relay') {
    for (const route of config.routes) {
      for (const host of LOOPBACK) {
        const server = relay(route);
        if (await listen(server, route.port, host)) servers.push(server);
      }
    }
  } else if (config.mode === 'portal') {
    for (const host of LOOPBACK) {
      const secure = https.createServer({ cert: config.cert, key: config.key }, portalAnswer('https'));
      // A client that refuses the portal's certificate ends the handshake with an alert.
      secure.on('tlsClientError', (error) => emit({ event: 'tls-failure', message: error.message }));
      if (await listen(secure, config.httpsPort, host)) servers.push(secure);
      const plain = http.createServer(portalAnswer('http'));
      if (await listen(plain, config.httpPort, host)) servers.push(plain);
    }
  } else {
    throw new Error(`unknown mode ${config.mode}`);
  }
} catch (error) {
  emit({ event: 'error', message: error.message });
  process.exit(1);
}
emit({ event: 'ready' });
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
