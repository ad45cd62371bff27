'use strict';
// Shared by the benchmarks: timing and statistics helpers, the large sample
// images (made once, cached), and the machine's description. The builds,
// the sample pixels and scratch folders come from test/support.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { photoPixels } = require('../test/support/pixels');
const { cores } = require('../test/support/runs');

const quick = process.argv.includes('--quick');

// sharp, the usual image library on Linux, is a yardstick only: installed on
// first use into bench/.sharp, outside the package's dependencies. Gives
// { sharp } or { missing: why it cannot be had }.
const SHARP_VERSION = '0.35';
const sharpDir = path.join(__dirname, '.sharp');

function sharp() {
  const load = () => ({ sharp: require(path.join(sharpDir, 'node_modules', 'sharp')) });
  try {
    return load();
  } catch {}
  fs.mkdirSync(sharpDir, { recursive: true });
  const install = require('node:child_process').spawnSync(
    'npm',
    [
      'install',
      '--prefix',
      sharpDir,
      '--no-save',
      '--no-package-lock',
      '--no-audit',
      '--no-fund',
      `sharp@${SHARP_VERSION}`,
    ],
    { encoding: 'utf8' },
  );
  if (install.status !== 0) {
    return {
      missing: `npm install sharp@${SHARP_VERSION} failed: ${install.stderr.trim().split('\n').pop()}`,
    };
  }
  try {
    return load();
  } catch (error) {
    return {
      missing: `sharp@${SHARP_VERSION} does not load here: ${error.message.split('\n')[0]}`,
    };
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// Spread as the 25th and 75th percentiles, to show how noisy a figure is.
function quartiles(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return [at(0.25), at(0.75)];
}

// Fisher-Yates on a copy: each round runs the contenders in a new order so
// that neither always goes first after a pause.
function shuffled(items) {
  const copy = [...items];
  for (let i = copy.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [copy[i], copy[j]] = [copy[j], copy[i]];
  }
  return copy;
}

function now() {
  return process.hrtime.bigint();
}

function nsSince(start) {
  return Number(process.hrtime.bigint() - start);
}

function fmt(value, digits = 2) {
  if (!Number.isFinite(value)) return String(value);
  return value.toFixed(digits);
}

// Left column left-aligned, the rest right-aligned.
function table(header, rows) {
  const all = [header, ...rows].map((row) => row.map(String));
  const widths = header.map((_, c) => Math.max(...all.map((row) => row[c].length)));
  const line = (row) =>
    row.map((cell, c) => (c === 0 ? cell.padEnd(widths[c]) : cell.padStart(widths[c]))).join('  ');
  return [
    line(all[0]),
    widths.map((w) => '-'.repeat(w)).join('  '),
    ...all.slice(1).map(line),
  ].join('\n');
}

function machine() {
  let model = os.cpus()[0]?.model ?? 'unknown';
  try {
    const info = fs.readFileSync('/proc/cpuinfo', 'utf8');
    const found = /^model name\s*:\s*(.*)$/m.exec(info);
    if (found) model = found[1].trim();
  } catch {}
  return {
    model,
    cores: cores(),
    node: process.version,
    line: `${cores()} cores available, ${model}, Node.js ${process.version}, ${os.platform()} ${os.release()}`,
  };
}

// ---- Sample images -----------------------------------------------------------

const cacheDir = path.join(os.tmpdir(), 'tavrin-bench-cache');

// A photo-like sample, made on first use and cached: JPEG q90 or RGB PNG.
// The version in the name changes with the pixels, so that a stale sample
// is never reused.
function samplePhoto(format, width, height) {
  fs.mkdirSync(cacheDir, { recursive: true });
  const file = path.join(
    cacheDir,
    `photo-${width}x${height}-${format === 'jpeg' ? 'q90-v2.jpg' : 'rgb-v2.png'}`,
  );
  if (!fs.existsSync(file)) {
    if (format === 'jpeg') {
      const jpeg = require('jpeg-js');
      writeAtomically(
        file,
        jpeg.encode({ width, height, data: photoPixels(width, height, 4) }, 90).data,
      );
    } else {
      const { PNG } = require('pngjs');
      const encoded = PNG.sync.write(
        { width, height, data: photoPixels(width, height, 3) },
        { colorType: 2, inputColorType: 2, inputHasAlpha: false },
      );
      writeAtomically(file, encoded);
    }
  }
  return file;
}

// The large JPEG and PNG (about 12 megapixels each), made on first use.
// Quick runs use smaller ones so that a smoke run takes seconds.
function sampleImages({ small = quick } = {}) {
  const width = small ? 800 : 4000;
  const height = small ? 600 : 3000;
  const jpegPath = samplePhoto('jpeg', width, height);
  const pngPath = samplePhoto('png', width, height);
  return {
    width,
    height,
    jpeg: jpegPath,
    png: pngPath,
    sizes: { jpeg: fs.statSync(jpegPath).size, png: fs.statSync(pngPath).size },
  };
}

// Concurrent benchmark runs must never see a half-written sample.
function writeAtomically(file, bytes) {
  const temporary = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(temporary, bytes);
  fs.renameSync(temporary, file);
}

module.exports = {
  quick,
  sharp,
  median,
  quartiles,
  shuffled,
  now,
  nsSince,
  fmt,
  table,
  machine,
  cacheDir,
  samplePhoto,
  sampleImages,
};
