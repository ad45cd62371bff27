'use strict';
// Comparisons of decoded pictures ({ width, height, data } of RGBA bytes),
// alpha left out: differences from an expected picture, and the colours of
// a rectangle.

// Mean absolute difference per channel between a decoded preview and the
// source sampled at the preview's scale (nearest source pixel of each
// preview pixel's centre).
function meanDifference(preview, source) {
  let total = 0;
  for (let y = 0; y < preview.height; y++) {
    for (let x = 0; x < preview.width; x++) {
      const sx = Math.min(source.width - 1, Math.floor(((x + 0.5) * source.width) / preview.width));
      const sy = Math.min(
        source.height - 1,
        Math.floor(((y + 0.5) * source.height) / preview.height),
      );
      const p = (y * preview.width + x) * 4;
      const s = (sy * source.width + sx) * 4;
      for (let c = 0; c < 3; c++) total += Math.abs(preview.data[p + c] - source.data[s + c]);
    }
  }
  return total / (preview.width * preview.height * 3);
}

// Colour differences between two pictures of one size: the mean and the
// largest per channel.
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

// The colours of a rectangle, each once.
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

// The mean colour of a rectangle, rounded.
function meanColour(image, left, top, width, height) {
  const sums = [0, 0, 0];
  for (let y = top; y < top + height; y++) {
    for (let x = left; x < left + width; x++) {
      for (let c = 0; c < 3; c++) sums[c] += image.data[(y * image.width + x) * 4 + c];
    }
  }
  return sums.map((sum) => Math.round(sum / (width * height)));
}

module.exports = { meanDifference, colourDifference, coloursIn, meanColour };
