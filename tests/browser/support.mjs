// What the browser tests share: temporary folders for the programs, the real
// vtdispatcher and vtliveviewer started in them, vtsend, and headless
// Chromium (the system's, driven by puppeteer-core; no browser is downloaded).
import { spawn, execFile } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run these tests through ctest, which sets the programs' paths`);
  return value;
}

export const programs = {
  dispatcher: need('VT_DISPATCHER_PATH'),
  vtsend: need('VT_VTSEND_PATH'),
  viewer: need('VT_VTLIVEVIEWER_PATH'),
};
// Where a test leaves what it makes for people to look at (the screenshot).
export const outputFolder = process.env.VT_BROWSER_OUTPUT ?? os.tmpdir();
const chromium = process.env.VT_CHROMIUM ?? '/usr/bin/chromium';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(done, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await done();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The programs' folders in a temporary directory, through the environment.
export class Folders {
  constructor() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-browser-'));
    const folder = (name) => {
      const p = path.join(this.root, name);
      fs.mkdirSync(p, { recursive: true });
      return p + '/';
    };
    this.env = {
      ...process.env,
      VANTREL_USER_DATA_DIR: folder('user'),
      VANTREL_COMMON_DATA_DIR: folder('common'),
      VANTREL_RUNTIME_DIR: folder('run'),
      // No viewer there: the tests start the one they watch themselves.
      VANTREL_INSTALL_PATH: folder('install'),
    };
  }
  remove() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

export function freeTcpPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket('udp4');
    socket.on('error', reject);
    socket.bind(0, '127.0.0.1', () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}

// A started program with its output kept.
export class Program {
  constructor(file, args, env) {
    this.out = '';
    this.err = '';
    this.child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (d) => { this.out += d; });
    this.child.stderr.on('data', (d) => { this.err += d; });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve(code ?? signal)));
  }
  async stop(signal = 'SIGTERM') {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    return this.exited;
  }
}

export async function startDispatcher(folders) {
  const log = path.join(folders.root, 'dispatcher.log');
  const tcpPort = await freeTcpPort();
  const args = [`-LogFile=${log}`, `-TCPPort=${tcpPort}`, `-UDPPort=${await freeUdpPort()}`];
  const p = new Program(programs.dispatcher, args, folders.env);
  p.tcpPort = tcpPort;
  await waitFor(() => fs.existsSync(log) && /Vantrel Dispatcher \S+ started/.test(fs.readFileSync(log, 'utf8')),
    'the dispatcher to start');
  return p;
}

// The viewer with its page on `port` (0: any free one); url is the page's address.
export async function startViewer(folders, port = 0) {
  const p = new Program(programs.viewer, [`--web=127.0.0.1:${port}`, '--quiet'], folders.env);
  await waitFor(() => p.err.includes('listening on') || p.child.exitCode !== null, 'the viewer to listen');
  const m = /page at (http:\/\/\S+)/.exec(p.err);
  if (!m) throw new Error(`the viewer did not start: ${p.err}`);
  p.url = m[1];
  p.port = Number(new URL(p.url).port);
  return p;
}

export function vtsend(folders, args) {
  return new Promise((resolve, reject) => {
    execFile(programs.vtsend, args, { env: folders.env, maxBuffer: 1 << 20 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`vtsend ${args.join(' ')}: ${stderr || error.message}`));
      else resolve(stdout);
    });
  });
}

export async function launchBrowser(folders) {
  const profile = fs.mkdtempSync(path.join(folders.root, 'chromium-'));
  return puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// Opens the page and waits until its stream is live.
export async function openPage(browser, url) {
  const page = await browser.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') page.errors.push(m.text()); });
  await page.goto(url);
  await waitForState(page, 'live');
  return page;
}

export function waitForState(page, state, timeoutMs = 20000) {
  return page.waitForFunction((s) => document.getElementById('status').dataset.state === s, { timeout: timeoutMs, polling: 100 }, state);
}

// The rows' cells as text: [[time, type, category, application, dispatch ID, text], ...].
export function rows(page) {
  return page.$$eval('#rows > .row', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
}

export async function counters(page) {
  return page.evaluate(() => Object.fromEntries(['shown', 'total', 'dropped', 'held'].map((k) =>
    [k, Number(document.getElementById('n-' + k).textContent)])));
}

export function waitForRows(page, n, timeoutMs = 20000) {
  return page.waitForFunction((k) => document.querySelectorAll('#rows > .row').length === k, { timeout: timeoutMs, polling: 100 }, n);
}

// Everything a test file needs: folders, a dispatcher with `ids` bound to
// "Viewer", the viewer with its page and a browser. `setup.viewer` may be
// replaced by a test (a restart); close() ends what is running then.
export async function startAll(ids) {
  const setup = { folders: new Folders() };
  setup.close = async () => {
    await setup.browser?.close();
    await setup.viewer?.stop();
    await setup.dispatcher?.stop();
    setup.folders.remove();
  };
  setup.dispatcher = await startDispatcher(setup.folders);
  setup.viewer = await startViewer(setup.folders);
  for (const id of ids) await vtsend(setup.folders, ['--id', id, '--register', 'Viewer']);
  setup.browser = await launchBrowser(setup.folders);
  return setup;
}
