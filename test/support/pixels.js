'use strict';
// Pictures as { width, height, data } of RGBA bytes: made from a function,
// the tests' gradient, the benchmarks' photo-like samples, and what the
// stand-in is expected to make of a source (turned by an EXIF orientation,
// premultiplied by alpha, area-averaged to a smaller size).
const { prng } = require('./random');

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

// Photo-like samples (bytes only, RGB or RGBA by `channels`): broad
// lighting gradients, a few soft shapes, a fine texture and sensor-like
// noise, so that neither codec meets flat areas it can skip through. Seeded,
// so that every run and every machine codes the same picture.
function photoPixels(width, height, channels) {
  const data = Buffer.alloc(width * height * channels);
  const random = prng(0x9e3779b9).uint32;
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

module.exports = {
  picture,
  testPixels,
  photoPixels,
  storedForOrientation,
  premultiplied,
  areaAverage,
};
