'use strict';
// JPEG files made and read on the fly: jpeg-js encodes, marker segments
// are built and found, and EXIF orientation segments are placed after the
// start-of-image marker.
const fs = require('node:fs');
const jpeg = require('jpeg-js');
const { picture } = require('./pixels');

// pixel(x, y) gives [r, g, b]; the picture is opaque.
function encodeJpeg(width, height, pixel, quality = 90) {
  const opaque = (x, y) => {
    const [r, g, b] = pixel(x, y);
    return [r, g, b, 255];
  };
  return jpeg.encode(picture(width, height, opaque), quality).data;
}

function solidJpeg(width, height, rgb) {
  return encodeJpeg(width, height, () => rgb);
}

// An RGBA picture { width, height, data } written by jpeg-js.
function writeJpeg(file, image, quality = 92) {
  fs.writeFileSync(file, jpeg.encode(image, quality).data);
  return file;
}

// A marker segment: FF, the marker, the length of what follows, `body`.
function jpegSegment(marker, body) {
  const head = Buffer.from([0xff, marker, 0, 0]);
  head.writeUInt16BE(body.length + 2, 2);
  return Buffer.concat([head, body]);
}

const JPEG_MARKERS = {
  0xd8: 'SOI',
  0xd9: 'EOI',
  0xc0: 'SOF0',
  0xc1: 'SOF1',
  0xc2: 'SOF2',
  0xc9: 'SOF9',
  0xc4: 'DHT',
  0xcc: 'DAC',
  0xdb: 'DQT',
  0xda: 'SOS',
  0xdd: 'DRI',
  0xe0: 'APP0',
  0xe1: 'APP1',
  0xee: 'APP14',
  0xfe: 'COM',
};

// Marker segments as { marker, start, end }; the entropy-coded data after
// each SOS, restart markers included, is one segment of its own, 'scan'.
function jpegSegments(buffer) {
  const segments = [];
  let at = 0;
  let scanNext = false;
  while (at + 1 < buffer.length) {
    if (scanNext || buffer[at] !== 0xff) {
      let end = at;
      while (
        end + 1 < buffer.length &&
        !(
          buffer[end] === 0xff &&
          buffer[end + 1] !== 0 &&
          buffer[end + 1] !== 0xff &&
          (buffer[end + 1] < 0xd0 || buffer[end + 1] > 0xd7)
        )
      ) {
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

// An APP1 Exif segment whose first image directory holds `entries`, each
// [tag, type, count, value] (a SHORT value sits in the entry's first two
// value bytes, anything else fills all four).
function exifSegment(entries, { order = 'II', header = 'Exif\0\0', directoryAt = 8 } = {}) {
  const little = order === 'II';
  const tiff = Buffer.alloc(directoryAt + 2 + entries.length * 12 + 4);
  const u16 = (value, at) =>
    little ? tiff.writeUInt16LE(value, at) : tiff.writeUInt16BE(value, at);
  const u32 = (value, at) =>
    little ? tiff.writeUInt32LE(value, at) : tiff.writeUInt32BE(value, at);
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
  return jpegSegment(0xe1, Buffer.concat([Buffer.from(header, 'latin1'), tiff]));
}

// The segments placed right after the JPEG's start-of-image marker.
function withSegments(jpegBytes, ...segments) {
  return Buffer.concat([jpegBytes.subarray(0, 2), ...segments, jpegBytes.subarray(2)]);
}

module.exports = {
  encodeJpeg,
  solidJpeg,
  writeJpeg,
  jpegSegment,
  jpegSegments,
  exifSegment,
  withSegments,
};
