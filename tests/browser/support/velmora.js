// The real program and the fake game for browser tests.
//
// startVelmora() runs the built `velmora` with a fresh data folder, free ports and no
// browser, waits until its health check answers and reads the operation token from the
// dashboard page. connectGame() starts the fake game driver (velmora_fake_game) on the
// program's game link. Every wait is bounded.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const BUILD = path.resolve(__dirname, '../../../build');
const BINARY = process.env.VELMORA_BINARY || path.join(BUILD, 'src/app/velmora');
const FAKE_GAME = process.env.VELMORA_FAKE_GAME || path.join(BUILD, 'tests/browser/velmora_fake_game');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a truthy value; throws after timeoutMs.
async function waitFor(fn, { timeoutMs = 10_000, intervalMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}` + (last instanceof Error ? `: ${last.message}` : ''));
    await sleep(intervalMs);
  }
}

class Velmora {
  constructor(root, httpPort, livePort, options = {}) {
    this.root = root;
    this.extraEnv = options.env || {};
    this.dataDir = path.join(root, 'data');
    // Map images of a test go into its "maps" folder (served under /maps/), map
    // geometry into "maps3d"; a test may bring a folder of its own.
    this.resourceDir = options.resourceDir || path.join(root, 'resources');
    this.httpPort = httpPort;
    this.livePort = livePort;
    this.url = `http://127.0.0.1:${httpPort}`;
    this.child = null;
    this.token = null;
    this.log = '';
  }

  env() {
    const home = path.join(this.root, 'home');
    return {
      PATH: process.env.PATH,
      HOLLOWFALL_DATA_DIR: this.dataDir,
      LOCALAPPDATA: path.join(this.root, 'localappdata'),
      HOME: home,
      XDG_CACHE_HOME: path.join(home, '.cache'),
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_STATE_HOME: path.join(home, '.local/state'),
      HOLLOWFALL_HTTP_PORT: String(this.httpPort),
      HOLLOWFALL_LIVEAPI_WS_PORT: String(this.livePort),
      HOLLOWFALL_NO_BROWSER: '1',
      HOLLOWFALL_GUI_NO_WINDOW: '1',
      HOLLOWFALL_RESOURCE_DIR: this.resourceDir,
      ...this.extraEnv,
    };
  }

  async start() {
    for (const d of [this.dataDir, path.join(this.root, 'localappdata'), path.join(this.root, 'home'), path.join(this.resourceDir, 'maps')]) fs.mkdirSync(d, { recursive: true });
    this.child = spawn(BINARY, [], { env: this.env(), stdio: ['ignore', 'pipe', 'pipe'] });
    const keep = (chunk) => {
      this.log = (this.log + chunk.toString()).slice(-20000);
    };
    this.child.stdout.on('data', keep);
    this.child.stderr.on('data', keep);
    const exited = new Promise((resolve) => this.child.once('exit', (code) => resolve(code)));
    this.exited = exited;
    await waitFor(async () => {
      const r = await fetch(this.url + '/health-check');
      return r.status === 200;
    }, { timeoutMs: 15_000, what: 'velmora to answer its health check' }).catch((e) => {
      throw new Error(e.message + '\n' + this.log);
    });
    const page = await (await fetch(this.url + '/')).text();
    const m = page.match(/HOLLOWFALL_SECURITY_TOKEN = "([A-Za-z0-9_-]{43})"/);
    if (!m) throw new Error('no operation token in the dashboard page');
    this.token = m[1];
    return this;
  }

  // A request to the program's API with the token; the body is sent as JSON.
  async api(method, route, body) {
    const init = { method, headers: { 'X-Hollowfall-Token': this.token } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = typeof body === 'string' ? body : JSON.stringify(body);
    }
    const r = await fetch(this.url + route, init);
    const text = await r.text();
    let json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch (e) {
      json = null;
    }
    return { status: r.status, text, json };
  }

  // Confirms the setup guide so that it does not open over the page.
  async confirmSetupGuide() {
    const r = await this.api('POST', '/setup-guide/dismiss');
    if (r.status !== 200) throw new Error('setup guide dismiss: ' + r.status);
  }

  // Ends the program with the signal (SIGTERM unless given; SIGKILL is a crash).
  async stop(signal = 'SIGTERM') {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.kill(signal);
    const done = await Promise.race([this.exited, sleep(10_000).then(() => 'timeout')]);
    if (done === 'timeout') {
      this.child.kill('SIGKILL');
      await this.exited;
    }
  }

  // Stops (with the signal, SIGTERM unless given) and starts again on the same ports
  // and data folder (a new token).
  async restart(signal) {
    await this.stop(signal);
    await this.start();
  }
}

// options.resourceDir: the resource folder (map images in "maps", geometry in "maps3d");
// options.env: more environment variables.
async function startVelmora(options = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-browser-'));
  const v = new Velmora(root, await freePort(), await freePort(), options);
  try {
    await v.start();
  } catch (e) {
    await v.stop();
    throw e;
  }
  return v;
}

// The fake game connected to the program's game link.
class FakeGame {
  constructor(child) {
    this.child = child;
    this.requests = [];
    this.waiters = [];
    this.nextId = 1;
    this.pending = new Map();
    this.closed = false;
    this.ready = new Promise((resolve, reject) => {
      this.readyResolve = resolve;
      this.readyReject = reject;
    });
    readline.createInterface({ input: child.stdout }).on('line', (line) => this.onLine(line));
    child.stderr.on('data', () => {});
    child.once('exit', () => {
      this.closed = true;
      this.readyReject(new Error('fake game exited'));
      for (const { reject } of this.pending.values()) reject(new Error('fake game exited'));
    });
  }

  onLine(line) {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch (e) {
      return;
    }
    if (msg.ready) this.readyResolve();
    else if (msg.request) this.requests.push(msg.request);
    else if (msg.closed) this.closed = true;
    else if (msg.done !== undefined || msg.error !== undefined) {
      const id = msg.done !== undefined ? msg.done : msg.error;
      if (id === 0 && msg.error !== undefined) this.readyReject(new Error(msg.message));
      const p = this.pending.get(id);
      if (p) {
        this.pending.delete(id);
        if (msg.error !== undefined) p.reject(new Error(msg.message));
        else p.resolve();
      }
    }
  }

  command(cmd) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(JSON.stringify(Object.assign({ id }, cmd)) + '\n');
    });
  }

  // Answers every later request for action with a response holding the message.
  reply(action, type, fields) {
    return this.command({ cmd: 'reply', action, type, fields });
  }
  event(type, fields) {
    return this.command({ cmd: 'event', type, fields });
  }

  // The first received request (from index `from` on) that matches.
  async waitForRequest(action, predicate = () => true, { from = 0, timeoutMs = 10_000 } = {}) {
    return waitFor(() => this.requests.slice(from).find((r) => r.action === action && predicate(r.fields || {})),
      { timeoutMs, what: `the game to receive ${action}` });
  }

  async close() {
    if (this.child.exitCode !== null) return;
    this.child.stdin.end();
    await Promise.race([new Promise((r) => this.child.once('exit', r)), sleep(5000)]);
    if (this.child.exitCode === null) this.child.kill('SIGKILL');
  }
}

async function connectGame(velmora) {
  const child = spawn(FAKE_GAME, ['--port', String(velmora.livePort)], { stdio: ['pipe', 'pipe', 'pipe'] });
  const game = new FakeGame(child);
  await game.ready;
  return game;
}

module.exports = { startVelmora, connectGame, waitFor, sleep, freePort };
