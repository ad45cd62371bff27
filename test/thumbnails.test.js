'use strict';
// Thumbnails as the Windows photo handler makes them: fitted to the box with
// the aspect kept, upright by EXIF orientation, area-averaged, colour
// premultiplied by alpha; saved as 8-bit RGB. Every expectation is computed
// here from the source decoded by pngjs or jpeg-js.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { PNG } = require('pngjs');
const jpeg = require('jpeg-js');
const { preview } = require('./support/builds');
const { colourDifference, coloursIn, meanColour } = require('./support/compare');
const { exifSegment, withSegments } = require('./support/jpeg');
const {
  areaAverage,
  picture,
  premultiplied,
  storedForOrientation,
  testPixels,
} = require('./support/pixels');
const { PNG_SIGNATURE, encodePng, pngChunk, pngLayout } = require('./support/png');
const { tempDir } = require('./support/runs');

const dir = tempDir();

// Ramps across and down, and a checker of 4 by 8 cells whose means depend on
// exactly which source pixels each preview pixel covers.
function detailed(width, height) {
  const ramp = (value, size) => Math.round((value * 255) / Math.max(1, size - 1));
  return picture(width, height, (x, y) => [
    ramp(x, width),
    ramp(y, height),
    ((x >> 2) ^ (y >> 3)) & 1 ? 230 : 20,
    255,
  ]);
}

// 8-bit RGB, unfiltered and quickly deflated: pngjs writes large ones slowly.
function rgbPng(image) {
  const stride = image.width * 3 + 1;
  const raw = Buffer.alloc(stride * image.height);
  for (let i = 0; i < image.width * image.height; i++) {
    const at = Math.floor(i / image.width) * stride + 1 + (i % image.width) * 3;
    raw[at] = image.data[i * 4];
    raw[at + 1] = image.data[i * 4 + 1];
    raw[at + 2] = image.data[i * 4 + 2];
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(image.width, 0);
  ihdr.writeUInt32BE(image.height, 4);
  ihdr.set([8, 2], 8);
  return Buffer.concat([
    PNG_SIGNATURE,
    pngChunk('IHDR', ihdr),
    pngChunk('IDAT', zlib.deflateSync(raw, { level: 1 })),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// The saved preview: its layout, and its pixels as RGBA.
async function previewOf(name, bytes) {
  const source = path.join(dir, name);
  fs.writeFileSync(source, bytes);
  const destination = `${source}.preview.png`;
  assert.equal(await preview(source, destination), true, name);
  const saved = fs.readFileSync(destination);
  assert.deepEqual(
    [pngLayout(saved).bitDepth, pngLayout(saved).colorType],
    [8, 2],
    `${name}: 8-bit RGB`,
  );
  return PNG.sync.read(saved);
}

test('pictures are fitted to 1024 by 1024 with the aspect kept, never enlarged, area-averaged', async () => {
  const sizes = [
    ['larger, wide', 1800, 600, [1024, 341]],
    ['larger, tall', 500, 1400, [366, 1024]],
    ['larger, square', 1500, 1500, [1024, 1024]],
    ['one pixel over the box', 1025, 1025, [1024, 1024]],
    ['an exact half rounds up', 2048, 1001, [1024, 501]],
    ['smaller: kept', 300, 200, [300, 200]],
    ['exactly the box: kept', 1024, 1024, [1024, 1024]],
    ['one side at the box: kept', 1024, 700, [1024, 700]],
    ['one pixel', 1, 1, [1, 1]],
    ['one pixel wide', 1, 5000, [1, 1024]],
    ['one pixel tall', 5000, 1, [1024, 1]],
    ['a strip whose short side would round to 0 keeps 1', 5000, 2, [1024, 1]],
  ];
  for (const [name, width, height, size] of sizes) {
    const source = detailed(width, height);
    const png = await previewOf(`size-${width}x${height}.png`, rgbPng(source));
    assert.deepEqual([png.width, png.height], size, name);
    // Exact but for a mean that lands on a half, which either side may round.
    const difference = colourDifference(png, areaAverage(source, ...size));
    assert.ok(
      difference.largest <= 1 && difference.mean < 0.01,
      `${name}: ${JSON.stringify(difference)}`,
    );
  }
});

test('JPEGs are fitted the same way, decoded at the smallest DCT scale that covers the fit', async () => {
  const sizes = [
    ['larger, wide: decoded at 1/2', 2400, 1500, [1024, 640]],
    ['a wide strip: decoded at 1/8', 8192, 64, [1024, 8]],
    ['a tall strip: decoded at 1/4', 96, 4096, [24, 1024]],
    ['smaller, sides off the 8-pixel blocks: kept', 61, 47, [61, 47]],
  ];
  for (const [name, width, height, size] of sizes) {
    const bytes = jpeg.encode(testPixels(width, height), 95).data;
    const png = await previewOf(`size-${width}x${height}.jpg`, bytes);
    assert.deepEqual([png.width, png.height], size, name);
    // Two decoders, and a scaled DCT against a full decode: a few levels.
    const difference = colourDifference(
      png,
      areaAverage(jpeg.decode(bytes, { useTArray: true }), ...size),
    );
    assert.ok(difference.mean < 1.5, `${name}: ${JSON.stringify(difference)}`);
  }
});

// Upright, wider than tall, with a yellow block in its top-left corner over
// ramps that tell every side from the others.
const BLOCK = [255, 255, 0];
function cornerPicture(width, height) {
  return picture(width, height, (x, y) =>
    x < width / 5 && y < height / 4
      ? [...BLOCK, 255]
      : [Math.round((x * 255) / (width - 1)), Math.round((y * 200) / (height - 1)), 90, 255],
  );
}

// The JPEG a camera writes of `upright` for an orientation, with segments
// placed after its start marker.
function jpegWithOrientation(upright, orientation, ...segments) {
  const stored = storedForOrientation(upright, orientation);
  return withSegments(jpeg.encode(stored, 95).data, ...segments);
}

test('a JPEG is made upright by each of the eight EXIF orientations, then fitted', async () => {
  // Fitted to 1024 by 634 from a decode at 1/2.
  const upright = cornerPicture(2100, 1300);
  const size = [1024, 634];
  const expected = areaAverage(upright, ...size);
  for (let orientation = 1; orientation <= 8; orientation++) {
    const name = `orientation ${orientation}`;
    const bytes = jpegWithOrientation(
      upright,
      orientation,
      exifSegment([[0x0112, 3, 1, orientation]]),
    );
    const png = await previewOf(`orientation-${orientation}.jpg`, bytes);
    assert.deepEqual([png.width, png.height], size, name);
    const difference = colourDifference(png, expected);
    assert.ok(difference.mean < 1.5, `${name}: ${JSON.stringify(difference)}`);
    const corner = meanColour(png, 10, 10, 170, 130);
    assert.ok(
      BLOCK.every((value, c) => Math.abs(corner[c] - value) <= 3),
      `${name}: top-left corner ${corner}`,
    );
  }
});

test('the orientation is read in either byte order and among other tags; unreadable ones count as 1', async () => {
  const upright = cornerPicture(96, 64);
  const orientation = (value, type = 3, count = 1) => [0x0112, type, count, value];
  const patched = (segment, at, value) => {
    const copy = Buffer.from(segment);
    copy.writeUInt32LE(value, at);
    return copy;
  };
  // The segment less its last bytes, its length told so.
  const cut = (segment, count) => {
    const copy = Buffer.from(segment.subarray(0, segment.length - count));
    copy.writeUInt16BE(copy.length - 2, 2);
    return copy;
  };
  const xmp = Buffer.concat([
    Buffer.from([0xff, 0xe1, 0, 36]),
    Buffer.from('http://ns.adobe.com/xap/1.0/\0<x/>\0', 'latin1'),
  ]);
  // [name, orientation the picture is stored for, segments after SOI]; the
  // unreadable ones hold 6, which would turn the picture if it were read.
  const cases = [
    ['big-endian', 6, [exifSegment([orientation(6)], { order: 'MM' })]],
    [
      'after other tags',
      8,
      [exifSegment([[0x010f, 2, 4, 0x4e4f4e], [0x0110, 3, 1, 7], orientation(8)])],
    ],
    ['after another APP1 segment', 6, [xmp, exifSegment([orientation(6)])]],
    ['a directory further on', 3, [exifSegment([orientation(3)], { directoryAt: 40 })]],
    ['no Exif segment', 1, []],
    ['orientation 0', 1, [exifSegment([orientation(0)])]],
    ['orientation 9', 1, [exifSegment([orientation(9)])]],
    ['a LONG in place of a SHORT', 1, [exifSegment([orientation(6, 4)])]],
    ['two values', 1, [exifSegment([orientation(6, 3, 2)])]],
    ['neither II nor MM', 1, [exifSegment([orientation(6)], { order: 'XY' })]],
    ['no zero bytes after "Exif"', 1, [exifSegment([orientation(6)], { header: 'Exif\0\x01' })]],
    // The directory offset sits after the segment's marker, length, "Exif\0\0", "II" and 42.
    ['a directory past the end', 1, [patched(exifSegment([orientation(6)]), 14, 0xfffffff0)]],
    // Its value and the next directory's offset cut off.
    [
      'the orientation entry cut short',
      1,
      [cut(exifSegment([[0x0100, 3, 1, 1], orientation(6)]), 8)],
    ],
  ];
  for (const [name, storedAs, segments] of cases) {
    const png = await previewOf(
      `exif-${name.replace(/\W+/g, '-')}.jpg`,
      jpegWithOrientation(upright, storedAs, ...segments),
    );
    assert.deepEqual([png.width, png.height], [96, 64], name);
    const difference = colourDifference(png, upright);
    assert.ok(difference.mean < 1.5, `${name}: ${JSON.stringify(difference)}`);
  }
});

// Vertical bands: opaque, half transparent and transparent; under the
// transparent band a bright colour that must not show.
const OPAQUE = [200, 120, 40];
const HIDDEN = [0, 255, 0];
function band(x, width) {
  return x < width / 3 ? 0 : x < (2 * width) / 3 ? 1 : 2;
}
const bandPixel = (width) => (x) =>
  [
    [...OPAQUE, 255],
    [...OPAQUE, 128],
    [...HIDDEN, 0],
  ][band(x, width)];
const greyBandPixel = (width) => (x) =>
  [
    [200, 0, 0, 255],
    [200, 0, 0, 128],
    [255, 0, 0, 0],
  ][band(x, width)];
const half = (value) => Math.round((value * 128) / 255);

test('transparency of every PNG kind premultiplies the colour, and the saved RGB holds it', async () => {
  const width = 1536;
  const height = 600;
  const bands = { width, height, pixel: bandPixel(width) };
  // Indices 0 opaque, 1 half, 2 transparent (as tRNS says).
  const palette = [OPAQUE, OPAQUE, HIDDEN];
  const indexed = { width, height, colorType: 3, palette, pixel: (x) => [band(x, width)] };
  // Colour-keyed kinds: the key colour is transparent, everything else opaque.
  const keyed = (x) => (band(x, width) === 2 ? [...HIDDEN] : [...OPAQUE]);
  const greyKeyed = (x) => (band(x, width) === 2 ? [255] : [200]);
  const greys = [
    [200, 200, 200],
    [half(200), half(200), half(200)],
    [0, 0, 0],
  ];
  const colours = [OPAQUE, OPAQUE.map(half), [0, 0, 0]];
  const opaqueOrBlack = [OPAQUE, OPAQUE, [0, 0, 0]];
  // [name, file, colours of the three bands]
  const kinds = [
    ['RGBA', encodePng({ ...bands, colorType: 6 }), colours],
    ['RGBA, 16-bit', encodePng({ ...bands, colorType: 6, bitDepth: 16 }), colours],
    ['RGBA, interlaced', encodePng({ ...bands, colorType: 6, interlace: true }), colours],
    ['grey and alpha', encodePng({ ...bands, colorType: 4, pixel: greyBandPixel(width) }), greys],
    [
      'grey and alpha, 16-bit',
      encodePng({ ...bands, colorType: 4, bitDepth: 16, pixel: greyBandPixel(width) }),
      greys,
    ],
    ['palette with tRNS', encodePng({ ...indexed, transparency: [255, 128, 0] }), colours],
    [
      'palette of 2 bits with a short tRNS',
      encodePng({
        ...indexed,
        bitDepth: 2,
        palette: [HIDDEN, OPAQUE, OPAQUE],
        transparency: [0, 128],
        pixel: (x) => [2 - band(x, width)],
      }),
      colours,
    ],
    [
      'RGB with a tRNS colour key',
      encodePng({
        ...bands,
        colorType: 2,
        pixel: keyed,
        transparency: [0, HIDDEN[0], 0, HIDDEN[1], 0, HIDDEN[2]],
      }),
      opaqueOrBlack,
    ],
    [
      'RGB, 16-bit, with a tRNS colour key',
      encodePng({
        ...bands,
        colorType: 2,
        bitDepth: 16,
        pixel: keyed,
        transparency: HIDDEN.flatMap((value) => [value, value]),
      }),
      opaqueOrBlack,
    ],
    [
      'grey with a tRNS key',
      encodePng({ ...bands, colorType: 0, pixel: greyKeyed, transparency: [0, 255] }),
      [
        [200, 200, 200],
        [200, 200, 200],
        [0, 0, 0],
      ],
    ],
  ];
  for (const [name, bytes, expected] of kinds) {
    const png = await previewOf(`alpha-${name.replace(/\W+/g, '-')}.png`, bytes);
    assert.deepEqual([png.width, png.height], [1024, 400], name);
    const difference = colourDifference(
      png,
      areaAverage(premultiplied(PNG.sync.read(bytes)), 1024, 400),
    );
    assert.ok(
      difference.largest <= 1 && difference.mean < 0.01,
      `${name}: ${JSON.stringify(difference)}`,
    );
    // Inside each band, away from the pixels that straddle two.
    const insides = [
      [0, 330],
      [350, 320],
      [700, 324],
    ];
    insides.forEach(([left, span], i) => {
      assert.deepEqual(
        coloursIn(png, left, 0, span, 400),
        [expected[i].join(',')],
        `${name}: band ${i}`,
      );
    });
  }
});

test('each colour and alpha premultiply to c * a / 255, rounded', async () => {
  // Kept at its size, so every pixel is one source pixel: colour x, alpha y.
  const bytes = encodePng({
    width: 256,
    height: 256,
    colorType: 6,
    pixel: (x, y) => [x, 255 - x, (x * 7) & 255, y],
  });
  const png = await previewOf('every-alpha.png', bytes);
  assert.deepEqual(colourDifference(png, premultiplied(PNG.sync.read(bytes))), {
    mean: 0,
    largest: 0,
  });
  // Where rounding and truncating part: 1 * 127 / 255 is just under a half,
  // 1 * 128 / 255 just over.
  assert.deepEqual(coloursIn(png, 1, 127, 1, 1), ['0,127,3']);
  assert.deepEqual(coloursIn(png, 1, 128, 1, 1), ['1,127,4']);
});
