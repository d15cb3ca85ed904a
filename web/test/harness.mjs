// What the browser tests share: a static file server on the loopback for the
// built page, Debian's Chromium driven headless through puppeteer-core, and
// the native console and tabulate run on the same lines.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '..', '..');

// The built page (web/build.sh OUTDIR), the native build with Tamblet and
// tabulate, and where the run leaves its screenshots.
export const webDir = path.resolve(process.env.QUORLIN_WEB_DIR || path.join(root, 'build-web'));
export const nativeDir = path.resolve(process.env.QUORLIN_NATIVE_DIR || path.join(root, 'build'));
export const shotDir = path.resolve(process.env.QUORLIN_SCREENSHOT_DIR ||
  path.join(webDir + '-screenshots'));

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.png': 'image/png',
};

// Serves `dir` on 127.0.0.1 at a free port; resolves to {url, close()}.
export function serve(dir) {
  const server = createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
    const file = path.join(dir, name.endsWith('/') ? name + 'index.html' : name);
    if (!file.startsWith(dir + path.sep)) {
      response.writeHead(403).end();
      return;
    }
    let body;
    try {
      if (!statSync(file).isFile()) throw new Error('not a file');
      body = readFileSync(file);
    } catch {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      'Content-Type': types[path.extname(file)] || 'application/octet-stream',
      'Cache-Control': 'no-store',
    });
    response.end(body);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}/`,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

// Debian's Chromium, headless, with a fresh profile that is removed on close.
export async function launch() {
  const profile = mkdtempSync(path.join(tmpdir(), 'quorlin-chromium-'));
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`,
  ];
  // Chromium's sandbox refuses to run as root.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: process.env.QUORLIN_CHROMIUM || '/usr/bin/chromium',
    headless: false, // the flag is in args, as given
    args,
    defaultViewport: { width: 1200, height: 900 },
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    try {
      await close();
    } finally {
      rmSync(profile, { recursive: true, force: true });
    }
  };
  return browser;
}

// The console's answer for each line: {verdict, program, value} with the
// verdict line (the success line or the parser's message), the listing as
// lines and the value line ("= 4"), the last two empty for a refused line.
export function tamblet(lines) {
  const program = path.join(nativeDir, 'Tamblet');
  const run = spawnSync(program, [], { input: lines.join('\n') + '\n', encoding: 'utf8',
    maxBuffer: 1 << 28 });
  if (run.status !== 0) throw new Error(`${program} failed: ${run.stderr || run.error}`);
  const prompt = 'Enter a line:\n';
  const blocks = run.stdout.split(prompt);
  // Before the first prompt nothing; after the last one nothing.
  if (blocks.length !== lines.length + 2 || blocks[0] !== '' ||
      blocks[blocks.length - 1] !== '') {
    throw new Error('unexpected console output:\n' + run.stdout.slice(0, 2000));
  }
  return blocks.slice(1, -1).map((block) => {
    const output = block.split('\n');
    output.pop();
    if (output[0] === 'Line is parsed successfully!') {
      return { verdict: output[0], program: output.slice(1, -1), value: output[output.length - 1] };
    }
    return { verdict: output.join('\n'), program: [], value: '' };
  });
}

// tabulate's caret line for a refused line (its message is the console's):
// the bytes before the position as spaces (tabs kept), then "^".
export function nativeCaret(line) {
  // tabulate takes an argument that starts with "--" for a flag.
  if (line.startsWith('--')) throw new Error('tabulate cannot take ' + JSON.stringify(line));
  const program = path.join(nativeDir, 'examples', 'tabulate');
  const run = spawnSync(program, [line], { encoding: 'utf8' });
  const output = run.stderr.split('\n');
  if (run.status !== 1 || output.length < 3) {
    throw new Error(`${program} did not refuse ${JSON.stringify(line)}: ${run.stderr}`);
  }
  return output[2].slice(2);
}

// tabulate's value of `line` at (x, y), as it prints it; its table holds
// more functions than the console's, so only for lines whose names are sin,
// cos or none of tabulate's.
export function tabulateValue(line, x, y) {
  const program = path.join(nativeDir, 'examples', 'tabulate');
  const run = spawnSync(program, ['--x', `${x}:${x}:0`, '--y', `${y}:${y}:0`, line],
    { encoding: 'utf8' });
  const fields = run.stdout.trim().split(' ');
  if (run.status !== 0 || fields.length !== 3) {
    throw new Error(`${program} failed on ${JSON.stringify(line)}: ${run.stderr}`);
  }
  return fields[2];
}

// The native parser's values of `lines` at `points` ([x, y] pairs), as the
// bits of each double in 16 hexadecimal digits (null for a refused line),
// from native_values.cpp compiled here with the library's sources; with
// `syntax` 'standard', the lines in the standard syntax with the standard
// table, as quorlin::Expression computes them; `further` ({name: value})
// adds variables after x and y at those values.
export function nativeBits(lines, points, syntax = 'classic', further = {}) {
  const program = nativeProgram();
  const bits = (v) => {
    const view = new DataView(new ArrayBuffer(8));
    view.setFloat64(0, v);
    return view.getBigUint64(0).toString(16).padStart(16, '0');
  };
  const input = [String(points.length), ...points.map(([x, y]) => bits(x) + ' ' + bits(y)),
    ...lines].join('\n') + '\n';
  const settings = Object.entries(further).map(([name, value]) => name + '=' + value);
  const run = spawnSync(program, syntax === 'standard' ? ['--standard', ...settings] : [],
    { input, encoding: 'utf8', maxBuffer: 1 << 28 });
  if (run.status !== 0) throw new Error('native_values failed: ' + run.stderr);
  const output = run.stdout.split('\n');
  output.pop();
  if (output.length !== lines.length) throw new Error('native_values: short output');
  return output.map((line) => (line === 'refused' ? null : line.split(' ')));
}

// native_values.cpp compiled once for the test process, removed as it ends.
let valuesDir = null;
function nativeProgram() {
  if (valuesDir) return path.join(valuesDir, 'native_values');
  const dir = mkdtempSync(path.join(tmpdir(), 'quorlin-native-'));
  const program = path.join(dir, 'native_values');
  const sources = readFileSync(path.join(root, 'web', 'library-sources.txt'), 'utf8')
    .split('\n').filter((name) => name !== '').map((name) => path.join(root, name));
  const compile = spawnSync(process.env.CXX || 'c++', ['-std=c++17', '-O2',
    '-ffp-contract=off', '-I' + path.join(root, 'Quorlin'), path.join(here, 'native_values.cpp'),
    ...sources, '-o', program], { encoding: 'utf8' });
  if (compile.status !== 0) {
    rmSync(dir, { recursive: true, force: true });
    throw new Error('native_values.cpp: ' + compile.stderr);
  }
  valuesDir = dir;
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  return program;
}
