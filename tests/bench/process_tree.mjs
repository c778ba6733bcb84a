// What a running client costs the machine, read from /proc: the processes of
// its tree (the program and the engine's processes it started), their CPU
// time, wake-ups and memory.
import { readdirSync, readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';

// Clock ticks per second of utime and stime.
export const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

function read(file) {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return undefined;  // the process ended meanwhile
  }
}

// The fields of /proc/PID/stat after the command's name, which may hold
// spaces and parentheses: [state, ppid, ...]; undefined when it is gone.
function statFields(pid) {
  const text = read(`/proc/${pid}/stat`);
  if (text === undefined) return undefined;
  return text.slice(text.lastIndexOf(')') + 2).trim().split(' ');
}

// `root` and every process below it, each with its command name.
export function processTree(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const fields = statFields(name);
    if (!fields) continue;
    const parent = Number(fields[1]);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(name));
  }
  const out = [];
  const walk = (pid) => {
    const comm = read(`/proc/${pid}/comm`);
    if (comm === undefined) return;
    out.push({ pid, comm: comm.trim() });
    for (const child of children.get(pid) ?? []) walk(child);
  };
  walk(root);
  return out;
}

// CPU time (user + system, in ticks) of one process, all its threads, and
// the context switches of each of its threads by thread id; empty once it
// has ended.
export function processCost(pid) {
  const fields = statFields(pid);
  // Fields 14 and 15 of stat (utime, stime) are 11 and 12 after the name.
  const ticks = fields ? Number(fields[11]) + Number(fields[12]) : 0;
  const switches = new Map();
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    // ended
  }
  for (const task of tasks) {
    const status = read(`/proc/${pid}/task/${task}/status`) ?? '';
    let n = 0;
    for (const m of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)) n += Number(m[1]);
    switches.set(task, n);
  }
  return { ticks, switches };
}

// Context switches between two readings of one process: threads that ended
// meanwhile are left out, new ones count from zero.
function switchesBetween(was, now) {
  let total = 0;
  for (const [task, n] of now.switches) total += n - (was?.switches.get(task) ?? 0);
  return total;
}

// Memory of one process in KiB: resident, proportional (PSS: shared pages
// divided among their users) and private (clean + dirty, swap included).
export function processMemory(pid) {
  const text = read(`/proc/${pid}/smaps_rollup`) ?? '';
  const kib = (key) => Number(text.match(new RegExp(`^${key}:\\s+(\\d+) kB$`, 'm'))?.[1] ?? 0);
  return {
    rss: kib('Rss'),
    pss: kib('Pss'),
    private: kib('Private_Clean') + kib('Private_Dirty') + kib('Swap'),
  };
}

// The whole tree's CPU use over `ms`: percent of one core, context switches
// per second (wake-ups, near enough), and the processes seen.
export async function treeCpu(root, ms) {
  const before = new Map(processTree(root).map(({ pid, comm }) => [pid, { comm, ...processCost(pid) }]));
  await new Promise((r) => setTimeout(r, ms));
  let ticks = 0;
  let switches = 0;
  const perProcess = [];
  for (const { pid, comm } of processTree(root)) {
    const now = processCost(pid);
    const was = before.get(pid);
    const used = now.ticks - (was?.ticks ?? 0);
    const switched = switchesBetween(was, now);
    ticks += used;
    switches += switched;
    perProcess.push({ pid, comm, percent: (used / CLOCK_TICKS / (ms / 1000)) * 100,
      switchesPerSecond: switched / (ms / 1000) });
  }
  return {
    percent: (ticks / CLOCK_TICKS / (ms / 1000)) * 100,
    switchesPerSecond: switches / (ms / 1000),
    perProcess,
  };
}

// The whole tree's memory in KiB, and each process's.
export function treeMemory(root) {
  const perProcess = processTree(root).map(({ pid, comm }) => ({ pid, comm, ...processMemory(pid) }));
  const sum = (key) => perProcess.reduce((total, p) => total + p[key], 0);
  return { rss: sum('rss'), pss: sum('pss'), private: sum('private'), perProcess };
}
