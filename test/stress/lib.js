'use strict';
// Shared by the stress runs: the built module (build/Release, or the folder
// in MORVEX_BUILD_DIR), a seeded PRNG, image files made on the fly, the
// layout of PNG and JPEG files, and child processes with a time limit.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { PNG } = require('pngjs');
const jpeg = require('jpeg-js');

const root = path.join(__dirname, '..', '..');
const buildDir = process.env.MORVEX_BUILD_DIR || path.join(root, 'build', 'Release');
// The test-only builds of the same tree (test/support/binding.gyp).
const testBuildDir = path.resolve(buildDir, '..', '..', 'test', 'support', 'build', 'Release');
const short = process.env.STRESS_SHORT === '1';

function load() {
  return {
    morvex: require(path.join(buildDir, 'morvex.node')),
    standin: require(path.join(testBuildDir, 'standin_control.node')),
  };
}

const NOTHING_LIVE = { factories: 0, bitmaps: 0, images: 0, gdiplusStarts: 0 };

function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `morvex-${name}-`));
}

// mulberry32: small, and the same sequence on every machine.
function prng(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  next.int = (limit) => Math.floor(next() * limit);
  return next;
}

// ---- PNG -------------------------------------------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buffer) {
  let c = 0xffffffff;
  for (const byte of buffer) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

const ADAM7 = [
  [0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2],
];
const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };

// A PNG of any colour type and depth, optionally Adam7-interlaced, which
// pngjs cannot write. pixel(x, y) gives [r, g, b, a] in 0..255 (for colour
// type 3, [index]); 16-bit samples repeat the byte.
function encodePng({ width, height, colorType = 2, bitDepth = 8, interlace = false, pixel,
  palette, transparency }) {
  const channels = CHANNELS[colorType];
  const samplesOf = (x, y) => {
    const [r, g, b, a = 255] = pixel(x, y);
    switch (colorType) {
      case 0: return [r];
      case 2: return [r, g, b];
      case 3: return [r];
      case 4: return [r, a];
      default: return [r, g, b, a];
    }
  };
  const rows = [];
  const encodeRow = (xs, y) => {
    const bits = xs.length * channels * bitDepth;
    const row = Buffer.alloc(1 + Math.ceil(bits / 8));
    let bit = 0;
    for (const x of xs) {
      for (const sample of samplesOf(x, y)) {
        if (bitDepth === 16) {
          row[1 + bit / 8] = sample;
          row[2 + bit / 8] = sample;
        } else if (bitDepth === 8) {
          row[1 + bit / 8] = sample;
        } else {
          const value = colorType === 3 ? sample : sample >> (8 - bitDepth);
          row[1 + (bit >> 3)] |= value << (8 - bitDepth - (bit & 7));
        }
        bit += bitDepth;
      }
    }
    rows.push(row);
  };
  const passes = interlace ? ADAM7 : [[0, 0, 1, 1]];
  for (const [x0, y0, dx, dy] of passes) {
    const xs = [];
    for (let x = x0; x < width; x += dx) xs.push(x);
    if (xs.length === 0) continue;
    for (let y = y0; y < height; y += dy) encodeRow(xs, y);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = bitDepth;
  ihdr[9] = colorType;
  ihdr[12] = interlace ? 1 : 0;
  const chunks = [pngChunk('IHDR', ihdr)];
  if (palette) chunks.push(pngChunk('PLTE', Buffer.from(palette.flat())));
  if (transparency) chunks.push(pngChunk('tRNS', Buffer.from(transparency)));
  chunks.push(pngChunk('tEXt', Buffer.from('Comment\0made by the stress run', 'latin1')));
  // Two IDAT chunks, so that a cut or flip can land between them.
  const data = zlib.deflateSync(Buffer.concat(rows));
  const half = data.length >> 1;
  chunks.push(pngChunk('IDAT', data.subarray(0, half)), pngChunk('IDAT', data.subarray(half)));
  chunks.push(pngChunk('IEND', Buffer.alloc(0)));
  return Buffer.concat([PNG_SIGNATURE, ...chunks]);
}

function solidPng(width, height, [r, g, b]) {
  return encodePng({ width, height, pixel: () => [r, g, b] });
}

// Chunks as { type, start, dataStart, end } (end past the CRC).
function pngChunks(buffer) {
  const chunks = [];
  let at = 8;
  while (at + 12 <= buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString('latin1', at + 4, at + 8);
    chunks.push({ type, start: at, dataStart: at + 8, end: at + 12 + length });
    at += 12 + length;
  }
  return chunks;
}

// Recomputes the CRC of the chunk, so that a change inside reaches the
// decoder instead of stopping at the checksum.
function fixPngCrc(buffer, chunk) {
  if (chunk.end > buffer.length) return;
  buffer.writeUInt32BE(crc32(buffer.subarray(chunk.start + 4, chunk.end - 4)), chunk.end - 4);
}

function decodePng(buffer) {
  return PNG.sync.read(buffer);
}

// ---- JPEG ------------------------------------------------------------------

function encodeJpeg(width, height, pixel, quality = 90) {
  const data = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const [r, g, b] = pixel(x, y);
      data.set([r, g, b, 255], (y * width + x) * 4);
    }
  }
  return jpeg.encode({ width, height, data }, quality).data;
}

function solidJpeg(width, height, rgb) {
  return encodeJpeg(width, height, () => rgb);
}

// Marker segments as { marker, start, end }; the entropy-coded data after
// each SOS, restart markers included, is one segment of its own, 'scan'.
function jpegSegments(buffer) {
  const segments = [];
  let at = 0;
  let scanNext = false;
  while (at + 1 < buffer.length) {
    if (scanNext || buffer[at] !== 0xff) {
      let end = at;
      while (end + 1 < buffer.length && !(buffer[end] === 0xff && buffer[end + 1] !== 0 &&
        buffer[end + 1] !== 0xff && (buffer[end + 1] < 0xd0 || buffer[end + 1] > 0xd7))) {
        end++;
      }
      if (end + 1 >= buffer.length) end = buffer.length;
      segments.push({ marker: 'scan', start: at, end });
      at = end;
      scanNext = false;
      continue;
    }
    const code = buffer[at + 1];
    const name = JPEG_MARKERS[code] || `FF${code.toString(16).toUpperCase()}`;
    if (code === 0xd8 || code === 0xd9 || (code >= 0xd0 && code <= 0xd7)) {
      segments.push({ marker: name, start: at, end: at + 2 });
      at += 2;
      continue;
    }
    const length = at + 3 < buffer.length ? buffer.readUInt16BE(at + 2) : 0;
    segments.push({ marker: name, start: at, end: Math.min(buffer.length, at + 2 + length) });
    at += 2 + Math.max(length, 2);
    scanNext = code === 0xda;
  }
  return segments;
}

const JPEG_MARKERS = {
  0xd8: 'SOI', 0xd9: 'EOI', 0xc0: 'SOF0', 0xc1: 'SOF1', 0xc2: 'SOF2', 0xc9: 'SOF9', 0xc4: 'DHT',
  0xcc: 'DAC', 0xdb: 'DQT',
  0xda: 'SOS', 0xdd: 'DRI', 0xe0: 'APP0', 0xe1: 'APP1', 0xee: 'APP14', 0xfe: 'COM',
};

// ---- Processes -------------------------------------------------------------

// Runs a child to its end or to `timeoutMs`, then kills it; resolves with
// its status, signal, output and whether it timed out.
function runChild(command, args, { env, timeoutMs, input, cwd } = {}) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { env: { ...process.env, ...env }, cwd,
      stdio: ['pipe', 'pipe', 'pipe'] });
    const stdout = [];
    const stderr = [];
    let timedOut = false;
    const timer = timeoutMs
      ? setTimeout(() => {
        timedOut = true;
        child.kill('SIGKILL');
      }, timeoutMs)
      : null;
    child.stdout.on('data', (data) => stdout.push(data));
    child.stderr.on('data', (data) => stderr.push(data));
    child.stdin.on('error', () => {});
    child.stdin.end(input);
    child.on('close', (status, signal) => {
      if (timer) clearTimeout(timer);
      resolve({ status, signal, timedOut, stdout: Buffer.concat(stdout).toString(),
        stderr: Buffer.concat(stderr).toString() });
    });
  });
}

// At most `parallel` jobs at once; results in job order.
async function pool(jobs, parallel, run) {
  const results = new Array(jobs.length);
  let next = 0;
  const worker = async () => {
    while (next < jobs.length) {
      const index = next++;
      results[index] = await run(jobs[index], index);
    }
  };
  await Promise.all(Array.from({ length: Math.min(parallel, jobs.length) }, worker));
  return results;
}

function cores() {
  return typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
}

// A run's verdict: prints the faults and sets the exit code.
function report(name, faults, passed = 'no fault found') {
  if (faults.length === 0) {
    console.log(`${name}: ${passed}`);
    return;
  }
  for (const fault of faults.slice(0, 40)) console.error(`${name}: FAULT: ${fault}`);
  if (faults.length > 40) console.error(`${name}: ... and ${faults.length - 40} more faults`);
  process.exitCode = 1;
}

module.exports = {
  root,
  buildDir,
  short,
  load,
  NOTHING_LIVE,
  tempDir,
  prng,
  crc32,
  encodePng,
  solidPng,
  pngChunks,
  fixPngCrc,
  decodePng,
  encodeJpeg,
  solidJpeg,
  jpegSegments,
  runChild,
  pool,
  cores,
  report,
};
