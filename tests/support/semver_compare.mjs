// Prints, for each version read from the file named on the command line (one
// per line), a row of the signs of npm semver's compareBuild against every
// version: "-", "0" or "+".
import fs from 'node:fs';
import semver from 'semver';

const versions = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean).map((v) => new semver.SemVer(v));
const sign = (n) => (n < 0 ? '-' : n > 0 ? '+' : '0');
const rows = versions.map((a) => versions.map((b) => sign(semver.compareBuild(a, b))).join(''));
process.stdout.write(rows.join('\n') + '\n');
