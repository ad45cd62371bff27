'use strict';
// Shared by the tests: the module, the stand-in platform's controls, and
// images made on the fly.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { PNG } = require('pngjs');
const jpeg = require('jpeg-js');
const { crc32, encodePng } = require('./stress/lib');

const root = path.join(__dirname, '..');
const release = path.join(root, 'build', 'Release');
// The test-only builds of test/support/binding.gyp.
const testRelease = path.join(root, 'test', 'support', 'build', 'Release');
const morvex = require(path.join(release, 'morvex.node'));
const standin = require(path.join(testRelease, 'standin_control.node'));

// What the stand-in holds once every request has given its resources back.
const NOTHING_LIVE = { factories: 0, bitmaps: 0, images: 0, gdiplusStarts: 0 };

function preview(source, destination) {
  return new Promise((resolve) => morvex.generate_preview(source, destination, resolve));
}

// The platform calls of one request, as "Name(arg, arg)" lines.
function callLines() {
  return standin.calls().map((entry) => `${entry.call}(${entry.args.join(', ')})`);
}

function callNames() {
  return standin.calls().map((entry) => entry.call);
}

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'morvex-test-'));
}

// A smooth gradient with a block of colour, so that scaling errors show.
function testPixels(width, height) {
  const data = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = (y * width + x) * 4;
      const inBlock = x < width / 2 && y < height / 2;
      data[at] = inBlock ? 220 : Math.round((x * 255) / Math.max(1, width - 1));
      data[at + 1] = inBlock ? 40 : Math.round((y * 255) / Math.max(1, height - 1));
      data[at + 2] = inBlock ? 40 : 128;
      data[at + 3] = 255;
    }
  }
  return { width, height, data };
}

function writePng(file, image) {
  const png = new PNG({ width: image.width, height: image.height });
  image.data.copy(png.data);
  fs.writeFileSync(file, PNG.sync.write(png));
  return file;
}

function writeJpeg(file, image, quality = 92) {
  fs.writeFileSync(file, jpeg.encode(image, quality).data);
  return file;
}

function readPng(file) {
  return PNG.sync.read(fs.readFileSync(file));
}

// Mean absolute difference per channel between a decoded preview and the
// source sampled at the preview's scale (nearest source pixel of each
// preview pixel's centre).
function meanDifference(preview, source) {
  let total = 0;
  for (let y = 0; y < preview.height; y++) {
    for (let x = 0; x < preview.width; x++) {
      const sx = Math.min(source.width - 1, Math.floor(((x + 0.5) * source.width) / preview.width));
      const sy = Math.min(source.height - 1, Math.floor(((y + 0.5) * source.height) / preview.height));
      const p = (y * preview.width + x) * 4;
      const s = (sy * source.width + sx) * 4;
      for (let c = 0; c < 3; c++) total += Math.abs(preview.data[p + c] - source.data[s + c]);
    }
  }
  return total / (preview.width * preview.height * 3);
}

// Colour multiplied by alpha, rounded, as a 32-bit Shell bitmap holds it.
function premultiplied(image) {
  const data = Buffer.from(image.data);
  for (let at = 0; at < data.length; at += 4) {
    const alpha = data[at + 3];
    for (let c = 0; c < 3; c++) data[at + c] = Math.round((data[at + c] * alpha) / 255);
  }
  return { width: image.width, height: image.height, data };
}

// Each output pixel is the mean of the source area it covers. Along one
// axis, source pixel i spans [i * out, (i + 1) * out) and output pixel j
// spans [j * source, (j + 1) * source) in common units; their overlap is the
// weight, so every sum is an exact integer. Output pixel j takes source
// pixels first[j], first[j] + 1, ... with weights weights[j * span + k].
function axisWeights(source, out) {
  const span = Math.ceil(source / out) + 1;
  const first = new Int32Array(out);
  const weights = new Float64Array(out * span);
  for (let j = 0; j < out; j++) {
    const start = j * source;
    const end = start + source;
    first[j] = Math.floor(start / out);
    for (let i = first[j]; i * out < end; i++) {
      weights[j * span + i - first[j]] = Math.min((i + 1) * out, end) - Math.max(i * out, start);
    }
  }
  return { span, first, weights };
}

function areaAverage(image, width, height) {
  const across = axisWeights(image.width, width);
  const down = axisWeights(image.height, height);
  const source = image.data;
  // Rows reduced across first, then columns of those reduced down.
  const rows = new Float64Array(width * image.height * 4);
  for (let y = 0; y < image.height; y++) {
    for (let x = 0; x < width; x++) {
      const to = (y * width + x) * 4;
      for (let k = 0; k < across.span; k++) {
        const weight = across.weights[x * across.span + k];
        if (weight === 0) continue;
        const from = (y * image.width + across.first[x] + k) * 4;
        for (let c = 0; c < 4; c++) rows[to + c] += weight * source[from + c];
      }
    }
  }
  const area = image.width * image.height;
  const data = Buffer.alloc(width * height * 4);
  const sums = new Float64Array(width * 4);
  for (let y = 0; y < height; y++) {
    sums.fill(0);
    for (let k = 0; k < down.span; k++) {
      const weight = down.weights[y * down.span + k];
      if (weight === 0) continue;
      const row = (down.first[y] + k) * width * 4;
      for (let i = 0; i < width * 4; i++) sums[i] += weight * rows[row + i];
    }
    for (let i = 0; i < width * 4; i++) data[y * width * 4 + i] = Math.round(sums[i] / area);
  }
  return { width, height, data };
}

// Colour differences between two pictures of one size, alpha left out: the
// mean and the largest per channel.
function colourDifference(actual, expected) {
  let total = 0;
  let largest = 0;
  for (let at = 0; at < expected.data.length; at += 4) {
    for (let c = 0; c < 3; c++) {
      const difference = Math.abs(actual.data[at + c] - expected.data[at + c]);
      total += difference;
      largest = Math.max(largest, difference);
    }
  }
  return { mean: total / ((expected.data.length / 4) * 3), largest };
}

// The colours of a rectangle of a decoded picture, each once.
function coloursIn(image, left, top, width, height) {
  const colours = new Set();
  for (let y = top; y < top + height; y++) {
    for (let x = left; x < left + width; x++) {
      const at = (y * image.width + x) * 4;
      colours.add(`${image.data[at]},${image.data[at + 1]},${image.data[at + 2]}`);
    }
  }
  return [...colours];
}

// The mean colour of a rectangle of a decoded picture, rounded.
function meanColour(image, left, top, width, height) {
  const sums = [0, 0, 0];
  for (let y = top; y < top + height; y++) {
    for (let x = left; x < left + width; x++) {
      for (let c = 0; c < 3; c++) sums[c] += image.data[(y * image.width + x) * 4 + c];
    }
  }
  return sums.map((sum) => Math.round(sum / (width * height)));
}

// Bit depth and colour type from a PNG file's IHDR.
function pngLayout(bytes) {
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), bitDepth: bytes[24],
    colorType: bytes[25] };
}

function pngChunk(type, data) {
  const chunk = Buffer.alloc(12 + data.length);
  chunk.writeUInt32BE(data.length, 0);
  chunk.write(type, 4, 'latin1');
  data.copy(chunk, 8);
  chunk.writeUInt32BE(crc32(chunk.subarray(4, 8 + data.length)), 8 + data.length);
  return chunk;
}

// A 1-bit grey PNG made from whole packed rows (MSB first, 1 is white), for
// pictures too large to build a pixel at a time: rowOf(y) gives row y's
// bytes. `idat` replaces the compressed rows (forged or interlaced data).
function bilevelPng(width, height, rowOf, { idat, interlaced = false } = {}) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 1;
  ihdr[12] = interlaced ? 1 : 0;
  let compressed = idat;
  if (!compressed) {
    const stride = Math.ceil(width / 8) + 1;
    const raw = Buffer.alloc(stride * height);
    for (let y = 0; y < height; y++) rowOf(y).copy(raw, y * stride + 1);
    compressed = zlib.deflateSync(raw, { level: 1 });
  }
  return Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), pngChunk('IHDR', ihdr),
    pngChunk('IDAT', compressed), pngChunk('IEND', Buffer.alloc(0))]);
}

// An APP1 Exif segment whose first image directory holds `entries`, each
// [tag, type, count, value] (a SHORT value sits in the entry's first two
// value bytes, anything else fills all four).
function exifSegment(entries, { order = 'II', header = 'Exif\0\0', directoryAt = 8 } = {}) {
  const little = order === 'II';
  const tiff = Buffer.alloc(directoryAt + 2 + entries.length * 12 + 4);
  const u16 = (value, at) => (little ? tiff.writeUInt16LE(value, at) : tiff.writeUInt16BE(value, at));
  const u32 = (value, at) => (little ? tiff.writeUInt32LE(value, at) : tiff.writeUInt32BE(value, at));
  tiff.write(order, 0, 'latin1');
  u16(42, 2);
  u32(directoryAt, 4);
  u16(entries.length, directoryAt);
  entries.forEach(([tag, type, count, value], i) => {
    const at = directoryAt + 2 + i * 12;
    u16(tag, at);
    u16(type, at + 2);
    u32(count, at + 4);
    if (type === 3) u16(value, at + 8);
    else u32(value, at + 8);
  });
  const body = Buffer.concat([Buffer.from(header, 'latin1'), tiff]);
  const head = Buffer.from([0xff, 0xe1, 0, 0]);
  head.writeUInt16BE(body.length + 2, 2);
  return Buffer.concat([head, body]);
}

// The segments placed right after the JPEG's start-of-image marker.
function withSegments(jpegBytes, ...segments) {
  return Buffer.concat([jpegBytes.subarray(0, 2), ...segments, jpegBytes.subarray(2)]);
}

// The stored form of an upright picture under an EXIF orientation: the
// picture a camera writes so that turning it by that orientation shows
// `upright`. For 5 to 8 the stored rows are the upright columns.
function storedForOrientation(upright, orientation) {
  const { width, height } = upright;
  const swapped = orientation >= 5;
  const storedWidth = swapped ? height : width;
  const storedHeight = swapped ? width : height;
  // The upright pixel that stored pixel (sx, sy) shows.
  const shows = {
    1: (sx, sy) => [sx, sy],
    2: (sx, sy) => [width - 1 - sx, sy],
    3: (sx, sy) => [width - 1 - sx, height - 1 - sy],
    4: (sx, sy) => [sx, height - 1 - sy],
    5: (sx, sy) => [sy, sx], // stored row 0: left column; stored column 0: top row
    6: (sx, sy) => [width - 1 - sy, sx], // row 0: right column; column 0: top row
    7: (sx, sy) => [width - 1 - sy, height - 1 - sx], // row 0: right column; column 0: bottom row
    8: (sx, sy) => [sy, height - 1 - sx], // row 0: left column; column 0: bottom row
  }[orientation];
  // Whole pixels at a time.
  const from = new Uint32Array(Uint8Array.from(upright.data).buffer);
  const to = new Uint32Array(from.length);
  for (let sy = 0; sy < storedHeight; sy++) {
    for (let sx = 0; sx < storedWidth; sx++) {
      const [x, y] = shows(sx, sy);
      to[sy * storedWidth + sx] = from[y * width + x];
    }
  }
  return { width: storedWidth, height: storedHeight, data: Buffer.from(to.buffer) };
}

// A picture of any size made from pixel(x, y) = [r, g, b, a].
function picture(width, height, pixel) {
  const data = Buffer.alloc(width * height * 4);
  for (let y = 0, at = 0; y < height; y++) {
    for (let x = 0; x < width; x++, at += 4) {
      const [r, g, b, a] = pixel(x, y);
      data[at] = r;
      data[at + 1] = g;
      data[at + 2] = b;
      data[at + 3] = a;
    }
  }
  return { width, height, data };
}

module.exports = {
  root,
  release,
  testRelease,
  morvex,
  standin,
  NOTHING_LIVE,
  preview,
  callLines,
  callNames,
  tempDir,
  testPixels,
  writePng,
  writeJpeg,
  readPng,
  meanDifference,
  premultiplied,
  areaAverage,
  colourDifference,
  coloursIn,
  meanColour,
  pngLayout,
  pngChunk,
  bilevelPng,
  encodePng,
  exifSegment,
  withSegments,
  storedForOrientation,
  picture,
};
