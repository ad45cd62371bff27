'use strict';
// Pictures up to 16383 x 16383 pixels' worth are previewed, streamed a row at
// a time; larger ones are refused at their header, and pictures that must be
// held whole (interlaced) are refused above their budget. Every file here is
// built from a few repeated rows, so that even the largest cost little.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { preview } = require('./support/builds');
const { colourDifference, coloursIn, meanColour } = require('./support/compare');
const { jpegSegment } = require('./support/jpeg');
const { areaAverage, picture } = require('./support/pixels');
const { bilevelPng, passSizes, readPng } = require('./support/png');
const { tempDir } = require('./support/runs');

const dir = tempDir();

// One 1-bit row, packed MSB first: white where white(x).
function bilevelRow(width, white) {
  const row = Buffer.alloc(Math.ceil(width / 8));
  for (let x = 0; x < width; x++) if (white(x)) row[x >> 3] |= 0x80 >> (x & 7);
  return row;
}

async function previewOf(name, bytes) {
  const source = path.join(dir, name);
  fs.writeFileSync(source, bytes);
  const destination = `${source}.preview.png`;
  const saved = await preview(source, destination);
  return saved ? readPng(destination) : null;
}

// A baseline grey JPEG of one flat mid-grey, every 8 by 8 block coded in two
// bits: Huffman tables of one code each, a DC difference of 0 and an
// end-of-block. `scanBytes` cuts the coded data short.
function flatGreyJpeg(width, height, scanBytes) {
  const frame = Buffer.from([8, 0, 0, 0, 0, 1, 1, 0x11, 0]);
  frame.writeUInt16BE(height, 1);
  frame.writeUInt16BE(width, 3);
  const oneCode = (tableClass) => Buffer.from([tableClass << 4, 1, ...Array(15).fill(0), 0]);
  const blocks = Math.ceil(width / 8) * Math.ceil(height / 8);
  const bits = blocks * 2;
  const scan = Buffer.alloc(scanBytes ?? Math.ceil(bits / 8));
  // Padding to the byte is one-bits.
  if (scanBytes === undefined && bits % 8) scan[scan.length - 1] = 0xff >> (bits % 8);
  return Buffer.concat([
    Buffer.from([0xff, 0xd8]),
    jpegSegment(0xdb, Buffer.from([0, ...Array(64).fill(1)])),
    jpegSegment(0xc0, frame),
    jpegSegment(0xc4, Buffer.concat([oneCode(0), oneCode(1)])),
    jpegSegment(0xda, Buffer.from([1, 1, 0, 0, 63, 0])),
    scan,
    Buffer.from([0xff, 0xd9]),
  ]);
}

test('a 16000 by 16000 PNG becomes a 1024 by 1024 preview of its exact averages', async () => {
  // Blocks of 2000 pixels, 128 preview pixels each: a checker, but for the
  // bottom row of blocks, where every other block is stripes one pixel wide.
  const side = 16000;
  const blockOf = (at) => Math.floor(at / 2000);
  const white = (x, y) => {
    const bx = blockOf(x);
    const by = blockOf(y);
    return by === 7 && bx % 2 === 0 ? x % 2 === 1 : (bx + by) % 2 === 1;
  };
  const rows = Array.from({ length: 8 }, (_, by) => bilevelRow(side, (x) => white(x, by * 2000)));
  const png = await previewOf(
    'huge.png',
    bilevelPng(side, side, (y) => rows[blockOf(y)]),
  );
  assert.ok(png, 'previewed');
  assert.deepEqual([png.width, png.height], [1024, 1024]);
  // Every 2000 source rows make 128 whole preview rows, so each preview row
  // is its block row's source row averaged across.
  const averaged = Array.from(
    { length: 8 },
    (_, by) =>
      areaAverage(
        picture(side, 1, (x) => {
          const value = white(x, by * 2000) ? 255 : 0;
          return [value, value, value, 255];
        }),
        1024,
        1,
      ).data,
  );
  const expected = {
    width: 1024,
    height: 1024,
    data: Buffer.concat(Array.from({ length: 1024 }, (_, y) => averaged[Math.floor(y / 128)])),
  };
  const difference = colourDifference(png, expected);
  assert.ok(difference.largest <= 1 && difference.mean < 0.01, JSON.stringify(difference));
  assert.deepEqual(coloursIn(png, 0, 0, 128, 128), ['0,0,0']);
  assert.deepEqual(coloursIn(png, 128, 0, 128, 128), ['255,255,255']);
  assert.deepEqual(coloursIn(png, 0, 768, 128, 128), ['0,0,0']);
  const stripes = meanColour(png, 0, 896, 128, 128);
  assert.ok(
    stripes.every((value) => Math.abs(value - 128) <= 1),
    `stripes: ${stripes}`,
  );
});

test('the pixel limit is 16383 * 16383 pixels in any shape; beyond it, refused', async () => {
  // Left half white. [name, width, height, preview size or null when refused]
  const limits = [
    ['16383 by 16383: at the limit', 16383, 16383, [1024, 1024]],
    ['65535 by 4095: wide, under the limit', 65535, 4095, [1024, 64]],
    ['16384 by 16384: over the limit', 16384, 16384, null],
    ['65535 by 4096: wide, over the limit', 65535, 4096, null],
  ];
  for (const [name, width, height, size] of limits) {
    const row = bilevelRow(width, (x) => x < width / 2);
    const png = await previewOf(
      `limit-${width}x${height}.png`,
      bilevelPng(width, height, () => row),
    );
    if (!size) {
      assert.equal(png, null, name);
      continue;
    }
    assert.deepEqual([png.width, png.height], size, name);
    assert.deepEqual(coloursIn(png, 0, 0, 500, size[1]), ['255,255,255'], name);
    assert.deepEqual(coloursIn(png, 524, 0, 500, size[1]), ['0,0,0'], name);
  }
});

test('a 16000 by 16000 baseline JPEG is previewed', async () => {
  const png = await previewOf('huge.jpg', flatGreyJpeg(16000, 16000));
  assert.ok(png, 'previewed');
  assert.deepEqual([png.width, png.height], [1024, 1024]);
  assert.deepEqual(coloursIn(png, 0, 0, 1024, 1024), ['128,128,128']);
});

test('headers over the limit, or claiming far more than their data, are refused', async () => {
  const forged = [
    [
      'a PNG of 16384 by 16384, no data',
      bilevelPng(16384, 16384, null, { idat: zlib.deflateSync(Buffer.alloc(0)) }),
      '.png',
    ],
    [
      'a PNG claiming 16000 by 16000 with a few rows',
      bilevelPng(16000, 16000, null, { idat: zlib.deflateSync(Buffer.alloc(2001 * 4)) }),
      '.png',
    ],
    ['a JPEG of 16384 by 16384', flatGreyJpeg(16384, 16384), '.jpg'],
    ['a JPEG claiming 16000 by 16000 with a few blocks', flatGreyJpeg(16000, 16000, 64), '.jpg'],
  ];
  for (const [name, bytes, extension] of forged) {
    assert.equal(
      await previewOf(`forged-${name.replace(/\W+/g, '-')}${extension}`, bytes),
      null,
      name,
    );
  }
});

// Black and white halves, Adam7-interlaced: each pass's rows are its columns
// of the one row, repeated.
function interlacedHalves(width, height) {
  const raw = [];
  for (const { x0, dx, columns, rows } of passSizes(width, height, true)) {
    if (columns === 0 || rows === 0) continue;
    const row = Buffer.concat([
      Buffer.alloc(1),
      bilevelRow(columns, (i) => x0 + i * dx < width / 2),
    ]);
    raw.push(...Array(rows).fill(row));
  }
  return bilevelPng(width, height, null, {
    interlaced: true,
    idat: zlib.deflateSync(Buffer.concat(raw)),
  });
}

test('interlaced PNGs are held whole: previewed within 128 MiB, refused above', async () => {
  const within = await previewOf('interlaced-4000.png', interlacedHalves(4000, 4000));
  assert.ok(within, '4000 by 4000: previewed');
  assert.deepEqual([within.width, within.height], [1024, 1024]);
  assert.deepEqual(coloursIn(within, 0, 0, 512, 1024), ['255,255,255']);
  assert.deepEqual(coloursIn(within, 512, 0, 512, 1024), ['0,0,0']);
  // 144 million pixels: over 128 MiB at a byte a pixel, let alone more.
  assert.equal(await previewOf('interlaced-12000.png', interlacedHalves(12000, 12000)), null);
});

test('a PNG wider than 65535 pixels, well under the pixel limit, is previewed', async () => {
  const row = bilevelRow(70000, (x) => x < 35000);
  const png = await previewOf(
    'wide-70000.png',
    bilevelPng(70000, 2, () => row),
  );
  assert.ok(png, 'previewed');
  assert.deepEqual([png.width, png.height], [1024, 1]);
});
