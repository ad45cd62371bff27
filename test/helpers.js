'use strict';
// Shared by the tests: the module, the stand-in platform's controls, and
// images made on the fly.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PNG } = require('pngjs');
const jpeg = require('jpeg-js');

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
};
