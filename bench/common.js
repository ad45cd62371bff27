'use strict';
// Shared by the benchmarks: the module, timing and statistics helpers, the
// large sample images (made once, cached), and the machine's description.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const release = path.join(root, 'build', 'Release');
const modulePath = path.join(release, 'morvex.node');

const quick = process.argv.includes('--quick');

function loadModule() {
  return require(modulePath);
}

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
    ['install', '--prefix', sharpDir, '--no-save', '--no-package-lock', '--no-audit', '--no-fund',
      `sharp@${SHARP_VERSION}`],
    { encoding: 'utf8' },
  );
  if (install.status !== 0) {
    return { missing: `npm install sharp@${SHARP_VERSION} failed: ${install.stderr.trim().split('\n').pop()}` };
  }
  try {
    return load();
  } catch (error) {
    return { missing: `sharp@${SHARP_VERSION} does not load here: ${error.message.split('\n')[0]}` };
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
  return [line(all[0]), widths.map((w) => '-'.repeat(w)).join('  '), ...all.slice(1).map(line)].join(
    '\n',
  );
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
    cores: os.availableParallelism(),
    node: process.version,
    line: `${os.availableParallelism()} cores available, ${model}, Node.js ${process.version}, ${os.platform()} ${os.release()}`,
  };
}

// ---- Sample images -----------------------------------------------------------

const cacheDir = path.join(os.tmpdir(), 'tavrin-bench-cache');

// Deterministic, so that every run and every machine codes the same picture.
function xorshift(seed) {
  let state = seed >>> 0 || 1;
  return () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state;
  };
}

// Photo-like RGB: broad lighting gradients, a few soft shapes, a fine
// texture and sensor-like noise, so that neither codec meets flat areas it
// can skip through.
function photoPixels(width, height, channels) {
  const data = Buffer.alloc(width * height * channels);
  const random = xorshift(0x9e3779b9);
  const blobs = [];
  for (let i = 0; i < 12; i++) {
    blobs.push({
      x: (random() % 1000) / 1000,
      y: (random() % 1000) / 1000,
      r: 0.05 + (random() % 200) / 1000,
      c: [random() % 256, random() % 256, random() % 256],
    });
  }
  for (let y = 0; y < height; y++) {
    const v = y / height;
    for (let x = 0; x < width; x++) {
      const u = x / width;
      let r = 90 + 120 * u;
      let g = 60 + 140 * v;
      let b = 150 - 80 * u * v;
      for (const blob of blobs) {
        const du = u - blob.x;
        const dv = v - blob.y;
        const w = Math.max(0, 1 - (du * du + dv * dv) / (blob.r * blob.r));
        if (w > 0) {
          r += (blob.c[0] - r) * w * 0.7;
          g += (blob.c[1] - g) * w * 0.7;
          b += (blob.c[2] - b) * w * 0.7;
        }
      }
      const texture = 14 * Math.sin(x * 0.21 + 3 * Math.sin(y * 0.05)) * Math.cos(y * 0.17);
      const noise = random();
      const at = (y * width + x) * channels;
      data[at] = clamp(r + texture + ((noise & 0xff) - 128) / 10);
      data[at + 1] = clamp(g + texture + (((noise >>> 8) & 0xff) - 128) / 10);
      data[at + 2] = clamp(b + texture + (((noise >>> 16) & 0xff) - 128) / 10);
      if (channels === 4) data[at + 3] = 255;
    }
  }
  return data;
}

function clamp(value) {
  return value < 0 ? 0 : value > 255 ? 255 : Math.round(value);
}

// A photo-like sample, made on first use and cached: JPEG q90 or RGB PNG.
function samplePhoto(format, width, height) {
  fs.mkdirSync(cacheDir, { recursive: true });
  const file = path.join(cacheDir, `photo-${width}x${height}-${format === 'jpeg' ? 'q90-v1.jpg' : 'rgb-v1.png'}`);
  if (!fs.existsSync(file)) {
    if (format === 'jpeg') {
      const jpeg = require('jpeg-js');
      writeAtomically(file, jpeg.encode({ width, height, data: photoPixels(width, height, 4) }, 90).data);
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

function scratchDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `tavrin-bench-${prefix}-`));
}

module.exports = {
  root,
  release,
  modulePath,
  quick,
  loadModule,
  sharp,
  median,
  quartiles,
  shuffled,
  now,
  nsSince,
  fmt,
  table,
  machine,
  samplePhoto,
  sampleImages,
  scratchDir,
};
