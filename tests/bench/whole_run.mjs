// Set-up shared by the whole-run measurements of the client built against the
// fake service: which build they run and where its test assets are. Call
// useBuild before importing the end-to-end harness, which reads the
// environment it sets.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const PORT = 47443;  // the e2e presets' site port

// The build folder `given` (relative to the repository; `fallback` when
// absent), with the harness's programs taken from it. Returns the build
// folder and the certificate and keys made beside it by scripts/e2e-build.sh.
export function useBuild(given, fallback = 'build/e2e-plain') {
  const build = path.resolve(ROOT, given || fallback);
  process.env.TW_CLIENT ??= path.join(build, 'src/tide-wise');
  process.env.TW_X11_TOOL ??= path.join(build, 'tests/e2e/x11_tool');
  process.env.TW_LOST_LISTENER ??= path.join(build, 'tests/e2e/lost_listener');
  process.env.TW_ARTIFACTS ??= path.join(build, 'test-artifacts');
  return { build, assets: path.join(path.dirname(build), 'e2e-assets') };
}
