'use strict';
// The calls that test/leak/run watches under valgrind: every road through
// the module, round after round, each call's result checked, and nothing of
// the stand-in left alive at the end.
//
//   node test/leak/workload.js CALLS
const fs = require('node:fs');
const path = require('node:path');
const builds = require('../support/builds');
const { encodeJpeg, solidJpeg } = require('../support/jpeg');
const { encodePng, fixPngCrc, pngChunks, solidPng } = require('../support/png');
const { report, tempDir } = require('../support/runs');

const calls = Number(process.argv[2] || 5000);
const { morvex, standin } = builds;
const { generate_preview } = morvex;
const dir = tempDir('leak');
const file = (name, bytes) => {
  const at = path.join(dir, name);
  fs.writeFileSync(at, bytes);
  return at;
};

const gradient = (x, y) => [(x * 37) & 255, (y * 59) & 255, ((x + y) * 11) & 255, (x * y) & 255];
const png = file('small.png', solidPng(8, 6, [200, 30, 90]));
const interlaced = file(
  'interlaced.png',
  encodePng({ width: 13, height: 9, colorType: 6, bitDepth: 16, interlace: true, pixel: gradient }),
);
const palette = file(
  'palette.png',
  encodePng({
    width: 10,
    height: 7,
    colorType: 3,
    bitDepth: 4,
    pixel: (x, y) => [(x + y) % 3],
    palette: [
      [255, 0, 0],
      [0, 255, 0],
      [0, 0, 255],
    ],
    transparency: [128, 255, 0],
  }),
);
const wide = file('wide.png', encodePng({ width: 1500, height: 3, colorType: 0, pixel: gradient }));
const jpg = file('small.jpg', solidJpeg(16, 12, [20, 120, 220]));
const wideJpg = file('wide.jpg', encodeJpeg(1100, 9, gradient));
const text = file('notes.txt', 'no thumbnail here\n');
const pngBytes = fs.readFileSync(interlaced);
const flipped = Buffer.from(pngBytes);
const idat = pngChunks(flipped).find((chunk) => chunk.type === 'IDAT');
flipped[idat.dataStart + 3] ^= 0x5a;
fixPngCrc(flipped, idat);
const corruptPng = file('corrupt.png', flipped);
const truncatedPng = file('truncated.png', pngBytes.subarray(0, pngBytes.length - 30));
const jpgBytes = fs.readFileSync(wideJpg);
const truncatedJpg = file('truncated.jpg', jpgBytes.subarray(0, jpgBytes.length >> 1));
const corruptJpg = file(
  'corrupt.jpg',
  Buffer.concat([jpgBytes.subarray(0, 200), Buffer.alloc(64, 0xa5), jpgBytes.subarray(264)]),
);
fs.mkdirSync(path.join(dir, 'folder.png'));

const out = (name) => path.join(dir, `out-${name}.png`);
const missingFolder = path.join(dir, 'no', 'such', 'folder', 'x.png');

// [name, source, destination, expected: true, false, or 'throws' (a callback that throws)]
const cases = [
  ['PNG', png, out('png'), true],
  ['interlaced 16-bit PNG with alpha', interlaced, out('interlaced'), true],
  ['palette PNG with tRNS', palette, out('palette'), true],
  ['wide grey PNG, scaled', wide, out('wide'), true],
  ['JPEG', jpg, out('jpg'), true],
  ['wide JPEG, scaled', wideJpg, out('wide-jpg'), true],
  ['missing source', path.join(dir, 'missing.png'), out('missing'), false],
  ['missing source folder', path.join(dir, 'none', 'missing.jpg'), out('missing'), false],
  ['text file: no thumbnail', text, out('text'), false],
  ['folder: no thumbnail', path.join(dir, 'folder.png'), out('folder'), false],
  ['empty source: the desktop', '', out('desktop'), false],
  ['corrupt PNG data', corruptPng, out('corrupt-png'), false],
  ['truncated PNG', truncatedPng, out('truncated-png'), false],
  ['truncated JPEG', truncatedJpg, out('truncated-jpg'), false],
  ['corrupt JPEG', corruptJpg, out('corrupt-jpg'), false],
  ['destination in a missing folder', png, missingFolder, false],
  ['destination is a folder', jpg, path.join(dir, 'folder.png'), false],
  ['empty destination', png, '', false],
  ['U+0000 in the source', `${png}\0.txt`, out('nul'), false],
  ['U+0000 in the destination', png, `${out('nul')}\0`, false],
  ['a callback that throws', png, out('throws'), 'throws'],
  ['a callback that throws on failure', text, out('throws'), 'throws'],
];

const type = 'Wrong argmuent type';
const count = 'Wrong number of arguments';
const wrongCalls = [
  [[], count],
  [[png, out('x')], count],
  [[1, out('x'), () => {}], type],
  [[png, new String('x.png'), () => {}], type],
  [[Symbol('s'), out('x'), () => {}], type],
  [[png, 10n, () => {}], type],
  [[png, out('x'), new Proxy({}, {})], type],
  [[png, out('x'), 'not a function'], type],
];

let uncaught = 0;
process.on('uncaughtException', (error) => {
  if (error.message === 'thrown by a callback') uncaught++;
  else throw error;
});

const faults = [];

function one([name, source, destination, expected]) {
  return new Promise((resolve) => {
    if (expected === 'throws') {
      generate_preview(source, destination, (saved) => {
        if (typeof saved !== 'boolean') faults.push(`${name}: got ${saved}`);
        resolve();
        throw new Error('thrown by a callback');
      });
      return;
    }
    generate_preview(source, destination, (saved) => {
      if (saved !== expected) faults.push(`${name}: got ${saved}`);
      resolve();
    });
  });
}

function wrongCall([args, message]) {
  try {
    generate_preview(...args);
    faults.push(`${message}: not thrown`);
  } catch (error) {
    if (!(error instanceof Error) || error.message !== message) faults.push(`threw ${error}`);
  }
}

async function main() {
  let made = 0;
  let throwers = 0;
  while (made < calls) {
    const round = [];
    for (const entry of cases) {
      if (made >= calls) break;
      if (entry[3] === 'throws') throwers++;
      round.push(one(entry));
      made++;
      const wrong = wrongCalls[made % wrongCalls.length];
      wrongCall(wrong);
    }
    await Promise.all(round);
    // The log would otherwise hold every call of the run.
    standin.reset();
  }
  // The last thrown error reaches its handler after the callback returns.
  await new Promise((resolve) => setImmediate(resolve));
  if (uncaught !== throwers)
    faults.push(`${uncaught} uncaught errors for ${throwers} throwing callbacks`);
  const live = standin.live();
  if (JSON.stringify(live) !== JSON.stringify(builds.NOTHING_LIVE)) {
    faults.push(`stand-in resources still alive: ${JSON.stringify(live)}`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
  console.log(`workload: ${made} calls, ${throwers} throwing callbacks, ${made} wrong calls`);
  report('workload', faults);
}

main();
