// Runs the real service binary in a fresh directory that holds a copy of the
// front-end, on the service's fixed port.
import { spawn } from 'node:child_process';
import { cp, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = fileURLToPath(new URL('../../../', import.meta.url));
export const PORT = 8080;
export const ORIGIN = `http://127.0.0.1:${PORT}`;

const binary = () => process.env.CS_SERVER_BINARY || join(repoRoot, 'build', 'customer-service');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function portOpen() {
  return new Promise((resolve) => {
    const socket = connect(PORT, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// dataFile: text for ./data/customers.json (undefined: no file at all).
export async function startService({ dataFile } = {}) {
  if (await portOpen()) throw new Error(`port ${PORT} is already taken by another program`);
  const dir = await mkdtemp(join(tmpdir(), 'cs-browser-'));
  await cp(join(repoRoot, 'frontend'), join(dir, 'frontend'), { recursive: true });
  if (dataFile !== undefined) {
    await mkdir(join(dir, 'data'));
    await writeFile(join(dir, 'data', 'customers.json'), dataFile);
  }
  const child = spawn(binary(), [], { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  let exited = null;
  const exit = new Promise((resolve) => child.once('exit', (code, signal) => {
    exited = { code, signal };
    resolve();
  }));
  child.once('error', (err) => { log += `spawn failed: ${err.message}\n`; });

  const service = {
    dir,
    origin: ORIGIN,
    log: () => log,
    running: () => exited === null,
    // Ends the process (if still running) and keeps the directory.
    async kill() {
      if (exited === null) {
        child.kill('SIGKILL');
        await exit;
      }
    },
    async stop() {
      await service.kill();
      await rm(dir, { recursive: true, force: true });
    },
  };

  // Up when the port answers and the process is still ours to see running.
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    if (exited !== null) break;
    if (await portOpen()) {
      await sleep(50);
      if (exited === null) return service;
    }
    await sleep(50);
  }
  await service.stop();
  throw new Error(`the service did not start (${binary()}): ${JSON.stringify(exited)}\n${log}`);
}

// Direct API calls, for setting up and checking what the page did.
export const api = {
  async list(page = 1, pageSize = 1000) {
    const reply = await fetch(`${ORIGIN}/api/customers?page=${page}&pageSize=${pageSize}`);
    if (!reply.ok) throw new Error(`list: ${reply.status} ${await reply.text()}`);
    return reply.json();
  },
  async get(id) {
    const reply = await fetch(`${ORIGIN}/api/customers/${encodeURIComponent(id)}`);
    return { status: reply.status, body: reply.ok ? await reply.json() : await reply.text() };
  },
  // Creates a record with all the fields given (name and product first,
  // the rest by an update) and answers its identifier.
  async create(fields) {
    const reply = await fetch(`${ORIGIN}/api/customers`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ customerName: fields.customerName, intendedProduct: fields.intendedProduct }),
    });
    if (reply.status !== 201) throw new Error(`create: ${reply.status} ${await reply.text()}`);
    const { id } = await reply.json();
    const rest = { ...fields };
    delete rest.customerName;
    delete rest.intendedProduct;
    if (Object.keys(rest).length > 0) {
      const put = await fetch(`${ORIGIN}/api/customers/${id}`, {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(rest),
      });
      if (!put.ok) throw new Error(`update: ${put.status} ${await put.text()}`);
    }
    return id;
  },
  async rawList() {
    const reply = await fetch(`${ORIGIN}/api/customers`);
    return { status: reply.status, text: await reply.text() };
  },
};

// A data file in the service's own layout.
export function dataFileOf(records) {
  return JSON.stringify(records, null, 2);
}

export const FIELD_KEYS = [
  'customerName', 'intendedProduct', 'version', 'description', 'solution',
  'type', 'module', 'statusProgress', 'reporter',
];

// A full record for a data file; `n` makes the identifier and the texts unique.
export function record(n, overrides = {}) {
  const out = {
    id: n.toString(16).padStart(32, '0'),
    createdAt: `2026-03-${String(1 + (n % 28)).padStart(2, '0')}T10:00:00Z`,
  };
  for (const key of FIELD_KEYS) out[key] = `${key} ${n}`;
  return { ...out, ...overrides };
}
