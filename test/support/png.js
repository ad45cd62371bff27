'use strict';
// PNG files made and read on the fly: chunks with their CRC, pictures of
// any colour type, depth and interlace (which pngjs cannot write), 1-bit
// pictures too large to build a pixel at a time, and the layout of a file.
const fs = require('node:fs');
const zlib = require('node:zlib');
const { PNG } = require('pngjs');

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
  const chunk = Buffer.alloc(12 + data.length);
  chunk.writeUInt32BE(data.length, 0);
  chunk.write(type, 4, 'latin1');
  data.copy(chunk, 8);
  chunk.writeUInt32BE(crc32(chunk.subarray(4, 8 + data.length)), 8 + data.length);
  return chunk;
}

// The Adam7 passes, each [x0, y0, dx, dy].
const ADAM7 = [
  [0, 0, 8, 8],
  [4, 0, 8, 8],
  [0, 4, 4, 8],
  [2, 0, 4, 4],
  [0, 2, 2, 4],
  [1, 0, 2, 2],
  [0, 1, 1, 2],
];
// Samples a pixel by colour type.
const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };

// The passes of a picture (one when not interlaced), each with the columns
// and rows of pixels it holds, either of which may be 0.
function passSizes(width, height, interlace) {
  return (interlace ? ADAM7 : [[0, 0, 1, 1]]).map(([x0, y0, dx, dy]) => ({
    x0,
    y0,
    dx,
    dy,
    columns: Math.ceil(Math.max(0, width - x0) / dx),
    rows: Math.ceil(Math.max(0, height - y0) / dy),
  }));
}

// Bytes of one row of `pixels` pixels, its filter byte included.
function rowBytes(pixels, colorType, bitDepth) {
  return 1 + Math.ceil((pixels * CHANNELS[colorType] * bitDepth) / 8);
}

// A PNG of any colour type and depth, optionally Adam7-interlaced. pixel(x,
// y) gives [r, g, b, a] in 0..255 (for colour type 3, [index]); 16-bit
// samples repeat the byte.
function encodePng({
  width,
  height,
  colorType = 2,
  bitDepth = 8,
  interlace = false,
  pixel,
  palette,
  transparency,
}) {
  const samplesOf = (x, y) => {
    const [r, g, b, a = 255] = pixel(x, y);
    switch (colorType) {
      case 0:
        return [r];
      case 2:
        return [r, g, b];
      case 3:
        return [r];
      case 4:
        return [r, a];
      default:
        return [r, g, b, a];
    }
  };
  const rows = [];
  const encodeRow = (xs, y) => {
    const row = Buffer.alloc(rowBytes(xs.length, colorType, bitDepth));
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
  return Buffer.concat([
    PNG_SIGNATURE,
    pngChunk('IHDR', ihdr),
    pngChunk('IDAT', compressed),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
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

// Size, bit depth and colour type from a PNG file's IHDR (its first 26 bytes).
function pngLayout(bytes) {
  return {
    width: bytes.readUInt32BE(16),
    height: bytes.readUInt32BE(20),
    bitDepth: bytes[24],
    colorType: bytes[25],
  };
}

// Decoded to 8-bit RGBA by pngjs.
function decodePng(buffer) {
  return PNG.sync.read(buffer);
}

function readPng(file) {
  return decodePng(fs.readFileSync(file));
}

// An RGBA picture { width, height, data } written by pngjs.
function writePng(file, image) {
  const png = new PNG({ width: image.width, height: image.height });
  image.data.copy(png.data);
  fs.writeFileSync(file, PNG.sync.write(png));
  return file;
}

module.exports = {
  PNG_SIGNATURE,
  pngChunk,
  passSizes,
  rowBytes,
  encodePng,
  solidPng,
  bilevelPng,
  pngChunks,
  fixPngCrc,
  pngLayout,
  decodePng,
  readPng,
  writePng,
};
