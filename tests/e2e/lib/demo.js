// Runs tools/demo/demo.py in machine mode for a test: the fake service and the
// daemon in a temporary working directory, driven through the launcher's
// JSON events (standard output) and commands (standard input).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const LAUNCHER = path.join(ROOT, 'tools', 'demo', 'demo.py');
const START_TIMEOUT_MS = 60_000;
const PORT_ATTEMPTS = 3;

export function buildDir() {
  return path.resolve(ROOT, process.env.TUNLAB_BUILD_DIR || 'build');
}

// A port that was free a moment ago; the launcher checks again before use.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export class Demo {
  constructor(dir) {
    this.dir = dir;
    this.events = [];
    this.waiters = [];
    this.logPath = path.join(dir, 'demo.log');
  }

  // The port is chosen before the launcher starts its fake service, whose own
  // listeners may take it in between: then the launch is tried on another one.
  async start() {
    for (let attempt = 1; ; attempt++) {
      try {
        return await this.launch();
      } catch (err) {
        if (attempt >= PORT_ATTEMPTS || !/already in use/.test(err.message)) throw err;
        await this.exited;
      }
    }
  }

  async launch() {
    const port = await freePort();
    const log = fs.openSync(this.logPath, 'a');
    this.proc = spawn('/usr/bin/python3', [LAUNCHER, '--machine', '--fresh', '--build', buildDir(),
      '--wd', path.join(this.dir, 'wd'), '--webui-port', String(port), '--relay-port', '0'], { stdio: ['pipe', 'pipe', log] });
    fs.closeSync(log);
    // A launcher that has already ended must not turn the last "stop" into an uncaught EPIPE.
    this.proc.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => {
      this.deliver({ event: 'launcher-exited', code });
      resolve(code);
    }));
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      try {
        this.deliver(JSON.parse(line));
      } catch {
        // not an event: nothing but JSON lines is expected, so keep it for the log only
        fs.appendFileSync(this.logPath, `launcher stdout: ${line}\n`);
      }
    });
    this.facts = await this.expect('ready');
    return this.facts;
  }

  deliver(ev) {
    this.events.push(ev);
    for (const w of [...this.waiters]) {
      if (ev.event === w.name || ['failed', 'launcher-exited'].includes(ev.event)) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        w.settle(ev);
      }
    }
  }

  // The next event of this name; fails on a launcher failure or exit.
  expect(name, timeoutMs = START_TIMEOUT_MS) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no "${name}" event within ${timeoutMs} ms\n${this.logTail()}`)),
        timeoutMs);
      this.waiters.push({
        name,
        settle: (ev) => {
          clearTimeout(timer);
          if (ev.event === name) resolve(ev);
          else reject(new Error(`demo launcher: ${JSON.stringify(ev)}\n${this.logTail()}`));
        },
      });
    });
  }

  async command(cmd, answer) {
    const got = this.expect(answer);
    this.proc.stdin.write(`${cmd}\n`);
    return got;
  }

  stopDaemon() { return this.command('stop-daemon', 'stopped'); }

  async startDaemon() {
    this.facts = await this.command('start-daemon', 'started');
    return this.facts;
  }

  // A daemon that installed an update stops; the launcher says so and starts
  // it again. Call before confirming, so that neither event passes unseen.
  restartAfterUpdate(timeoutMs = START_TIMEOUT_MS) {
    return Promise.all([this.expect('updated', timeoutMs), this.expect('started', timeoutMs)])
      .then(([, started]) => (this.facts = started));
  }

  // The fake service's admin interface (the "admin" fact), e.g. to change its update offer.
  async admin(method, route, body) {
    const res = await fetch(this.facts.admin + route, {
      method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`fake service ${method} ${route}: ${res.status} ${await res.text()}`);
  }

  // The fake service's whole model (users, nodes, tunnels, configs...).
  async adminState() {
    const res = await fetch(`${this.facts.admin}/admin/state`);
    if (!res.ok) throw new Error(`fake service GET /admin/state: ${res.status}`);
    return res.json();
  }

  config() {
    return JSON.parse(fs.readFileSync(this.facts.config, 'utf8'));
  }

  logTail(lines = 40) {
    try {
      return fs.readFileSync(this.logPath, 'utf8').split('\n').slice(-lines).join('\n');
    } catch {
      return '';
    }
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.stdin.end('stop\n');
    const killer = setTimeout(() => this.proc.kill('SIGTERM'), 30_000);
    await this.exited;
    clearTimeout(killer);
  }
}
