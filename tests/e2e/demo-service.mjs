// The fake service for the demo: serves a service page that shows what the
// client gives it (device identifier, user agent) and a link to another host,
// and logs each request. Stops on Ctrl+C.
import path from 'node:path';
import { FakeService } from './fake-service.mjs';

const [port, assets] = process.argv.slice(2);
const service = new FakeService({
  port: Number(port), certFile: path.join(assets, 'cert.pem'), keyFile: path.join(assets, 'key.pem'),
});
service.pages.set('/app/', `
  <p>This is the fake service. The client told it:</p>
  <pre id="seen"></pre>
  <p><a href="https://example.org/">A link to another host</a> opens in your browser; the window stays here.</p>
  <script>
    document.getElementById('seen').textContent =
      '__TW_NATIVE_DEVICE = ' + window.__TW_NATIVE_DEVICE + '\\nnavigator.userAgent = ' + navigator.userAgent;
  </script>`);
await service.start();
console.log(`fake service on https://localhost:${port}/ (Ctrl+C to stop)`);
const logged = new Set();
setInterval(() => {
  for (const r of service.requests) {
    if (logged.has(r)) continue;
    logged.add(r);
    console.log(`${new Date(r.time).toISOString()} ${r.method} ${r.url}`);
  }
}, 250);
process.on('SIGINT', async () => { await service.stop(); process.exit(0); });
process.on('SIGTERM', async () => { await service.stop(); process.exit(0); });
