'use strict';
// Bad input: corrupt variants of real PNG and JPEG files, made the same way
// on every run (a seeded PRNG). Truncations in every region of each file
// (PNG signature, IHDR, other chunks, each IDAT, IEND; JPEG SOI, APPn, DQT,
// SOF, DHT, DRI, SOS, scan data, EOI), bit flips in headers and in image
// data (PNG chunks with and without their CRC made to match again), forged
// header fields, and files named for the other format. Each variant must
// give false, or true with a valid PNG; truncated files, misnamed ones and
// PNG chunks whose CRC no longer matches must give false. A crash or a call that does not end within
// CALL_TIMEOUT_MS is a fault, named by its variant.
//
//   node test/stress/bad-input.js           every variant (some 1600)
//   STRESS_SHORT=1 node test/stress/bad-input.js    about a sixteenth of them
//   STRESS_VERBOSE=1 prints the outcome of each variant
//   node test/stress/bad-input.js --seeds DIR    writes the intact files
//     into DIR/png and DIR/jpg (the fuzz run's seeds)
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const builds = require('../support/builds');
const { encodeJpeg, jpegSegments } = require('../support/jpeg');
const {
  decodePng,
  encodePng,
  fixPngCrc,
  pngChunk,
  pngChunks,
  passSizes,
  rowBytes,
} = require('../support/png');
const { prng } = require('../support/random');
const { cores, pool, report, runChild, short, tempDir } = require('../support/runs');

const CALL_TIMEOUT_MS = 20000;
const CHILD_TIMEOUT_MS = 10 * 60 * 1000;

// ---- Base files ------------------------------------------------------------

const gradient = (x, y) => [
  (x * 13) & 255,
  (y * 29) & 255,
  ((x ^ y) * 7) & 255,
  255 - ((x * y) & 127),
];

// A PNG of all-zero samples, made without visiting each pixel, so that large
// ones cost nothing to write.
function blankPng(width, height, colorType, bitDepth, interlace) {
  const bits = encodePng({ width: 1, height: 1, colorType, bitDepth, pixel: () => [0, 0, 0, 0] });
  const chunks = pngChunks(bits);
  let raw = 0;
  for (const { columns, rows } of passSizes(width, height, interlace)) {
    if (columns > 0) raw += rows * rowBytes(columns, colorType, bitDepth);
  }
  const ihdr = Buffer.from(bits.subarray(chunks[0].dataStart, chunks[0].end - 4));
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[12] = interlace ? 1 : 0;
  return Buffer.concat([
    bits.subarray(0, 8),
    pngChunk('IHDR', ihdr),
    pngChunk('IDAT', zlib.deflateSync(Buffer.alloc(raw), { level: 9 })),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

function ppm(width, height, pixel) {
  const head = Buffer.from(`P6\n${width} ${height}\n255\n`, 'latin1');
  const body = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) body.set(pixel(x, y).slice(0, 3), (y * width + x) * 3);
  }
  return Buffer.concat([head, body]);
}

// libjpeg-turbo's own tools make the JPEG layouts jpeg-js cannot: chroma
// subsampling, restart markers, progressive and arithmetic coding, grey.
// Installs happen in .ci/run alone, so a missing tool ends the run here.
function jpegTools() {
  const missing = ['cjpeg', 'jpegtran'].filter(
    (tool) => spawnSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' }).status !== 0,
  );
  if (missing.length > 0) {
    console.error(
      `bad-input: ${missing.join(' and ')} ${missing.length > 1 ? 'are' : 'is'} missing ` +
        '(Debian package libjpeg-turbo-progs; .ci/run installs it)',
    );
    process.exit(1);
  }
  const run = (command, args, input) => {
    const result = spawnSync(command, args, { input, maxBuffer: 1 << 26 });
    if (result.status !== 0) throw new Error(`${command} ${args.join(' ')}: ${result.stderr}`);
    return result.stdout;
  };
  return {
    cjpeg: (input, ...args) => run('cjpeg', args, input),
    jpegtran: (input, ...args) => run('jpegtran', args, input),
  };
}

function bases() {
  const { cjpeg, jpegtran } = jpegTools();
  const photo = ppm(64, 40, gradient);
  const subsampled = cjpeg(photo, '-quality', '85', '-sample', '2x2', '-restart', '1');
  const { PNG } = require('pngjs');
  const pngjsImage = new PNG({ width: 30, height: 20 });
  for (let i = 0; i < 30 * 20; i++)
    pngjsImage.data.set(gradient(i % 30, Math.floor(i / 30)), i * 4);
  return [
    ['rgb.png', encodePng({ width: 33, height: 21, pixel: gradient })],
    [
      'rgba16-interlaced.png',
      encodePng({
        width: 17,
        height: 13,
        colorType: 6,
        bitDepth: 16,
        interlace: true,
        pixel: gradient,
      }),
    ],
    [
      'palette4-trns.png',
      encodePng({
        width: 20,
        height: 10,
        colorType: 3,
        bitDepth: 4,
        pixel: (x, y) => [(x + y) % 5],
        palette: [
          [255, 0, 0],
          [0, 255, 0],
          [0, 0, 255],
          [9, 9, 9],
          [200, 100, 0],
        ],
        transparency: [0, 128, 255],
      }),
    ],
    ['grey1.png', encodePng({ width: 40, height: 9, colorType: 0, bitDepth: 1, pixel: gradient })],
    ['grey-alpha.png', encodePng({ width: 12, height: 12, colorType: 4, pixel: gradient })],
    ['pngjs.png', PNG.sync.write(pngjsImage)],
    ['large-grey1.png', blankPng(6000, 6000, 0, 1, false)],
    ['large-interlaced.png', blankPng(3000, 2000, 2, 8, true)],
    ['jpegjs.jpg', encodeJpeg(48, 32, gradient, 90)],
    ['subsampled-restart.jpg', subsampled],
    ['progressive.jpg', jpegtran(subsampled, '-progressive')],
    ['arithmetic.jpg', jpegtran(subsampled, '-arithmetic')],
    ['grey.jpg', cjpeg(photo, '-grayscale', '-quality', '70')],
    ['sample.jpg', fs.readFileSync(path.join(builds.root, 'test', 'fixtures', 'sample.jpg'))],
  ];
}

// A text chunk that claims 2^31-1 bytes and holds a few: the decoder must
// refuse it without setting that much memory aside.
function forgedTextLength(bytes) {
  const ihdr = pngChunks(bytes)[0];
  const text = Buffer.from('\0\0\0\0tEXtComment\0short', 'latin1');
  text.writeUInt32BE(0x7fffffff, 0);
  return Buffer.concat([bytes.subarray(0, ihdr.end), text, bytes.subarray(ihdr.end)]);
}

// ---- Variants --------------------------------------------------------------

function seedOf(text) {
  let hash = 2166136261;
  for (const char of text) hash = Math.imul(hash ^ char.charCodeAt(0), 16777619);
  return hash >>> 0;
}

function flipBits(bytes, random, start, end, count) {
  const out = Buffer.from(bytes);
  const flips = [];
  for (let i = 0; i < count; i++) {
    const at = start + random.int(Math.max(1, end - start));
    const bit = random.int(8);
    out[at] ^= 1 << bit;
    flips.push(`${at}.${bit}`);
  }
  return { out, flips: flips.join(',') };
}

// Cut points in each region: its first bytes, its middle, its last byte.
function cutsIn(start, end) {
  const cuts = new Set([start, start + 1, start + 2, (start + end) >> 1, end - 1]);
  return [...cuts].filter((cut) => cut >= start && cut < end);
}

// `refused` names why a variant must give false.
function pngVariants(name, bytes, random) {
  const variants = [];
  const add = (label, data, refused) =>
    variants.push({ name: `${name}: ${label}`, ext: '.png', data, refused });
  const chunks = pngChunks(bytes);
  for (const cut of cutsIn(0, 8))
    add(`cut in the signature at ${cut}`, bytes.subarray(0, cut), 'truncated');
  chunks.forEach((chunk, index) => {
    const cuts = new Set([
      ...cutsIn(chunk.start, chunk.dataStart),
      ...cutsIn(chunk.dataStart, chunk.end - 4),
      ...cutsIn(chunk.end - 4, chunk.end),
    ]);
    for (const cut of cuts) {
      add(`cut in ${chunk.type} #${index} at ${cut}`, bytes.subarray(0, cut), 'truncated');
    }
  });
  const headerEnd = chunks.find((chunk) => chunk.type === 'IDAT').start;
  const data = chunks.filter((chunk) => chunk.type === 'IDAT');
  for (let i = 0; i < 8; i++) {
    const { out, flips } = flipBits(bytes, random, 8, headerEnd, 1 + random.int(3));
    add(`header bits ${flips} flipped`, out, 'CRC mismatch');
    const fixed = Buffer.from(out);
    for (const chunk of chunks) if (chunk.end <= headerEnd) fixPngCrc(fixed, chunk);
    add(`header bits ${flips} flipped, CRC made to match`, fixed);
  }
  for (let i = 0; i < 8; i++) {
    const chunk = data[random.int(data.length)];
    const { out, flips } = flipBits(
      bytes,
      random,
      chunk.dataStart,
      chunk.end - 4,
      1 + random.int(3),
    );
    if (i % 4 === 0) add(`data bits ${flips} flipped`, Buffer.from(out), 'CRC mismatch');
    fixPngCrc(out, chunk);
    add(`data bits ${flips} flipped, CRC made to match`, out);
  }
  // Forged IHDR fields, each with a matching CRC so that libpng reads them.
  const ihdr = chunks[0];
  const forge = (label, edit) => {
    const out = Buffer.from(bytes);
    edit(out, ihdr.dataStart);
    fixPngCrc(out, ihdr);
    add(`IHDR ${label}`, out);
  };
  const sizes = [
    [0, 1],
    [1, 0],
    [65535, 65535],
    [65536, 1],
    [0x7fffffff, 1],
    [0xffffffff, 0xffffffff],
    [65535, 2048],
    [1, 65535],
  ];
  for (const [width, height] of sizes) {
    forge(`${width}x${height}`, (out, at) => {
      out.writeUInt32BE(width, at);
      out.writeUInt32BE(height, at + 4);
    });
  }
  for (const [field, offset, values] of [
    ['bit depth', 8, [0, 3, 16, 32]],
    ['colour type', 9, [1, 3, 5, 7]],
    ['compression', 10, [1]],
    ['filter', 11, [1]],
    ['interlace', 12, [1, 2]],
  ]) {
    for (const value of values)
      forge(`${field} ${value}`, (out, at) => {
        out[at + offset] = value;
      });
  }
  const idat = data[0];
  const longChunk = Buffer.from(bytes);
  longChunk.writeUInt32BE(0x7fffffff, idat.start);
  add('IDAT length 2^31-1', longChunk);
  add('tEXt length 2^31-1', forgedTextLength(bytes));
  add(
    'no IDAT',
    Buffer.concat([bytes.subarray(0, idat.start), bytes.subarray(data[data.length - 1].end)]),
  );
  add('no IEND', bytes.subarray(0, chunks[chunks.length - 1].start), 'truncated');
  add('IHDR twice', Buffer.concat([bytes.subarray(0, ihdr.end), bytes.subarray(ihdr.start)]));
  add('garbage after IEND', Buffer.concat([bytes, Buffer.alloc(64, 0x5a)]));
  variants.push({ name: `${name}: named .jpg`, ext: '.jpg', data: bytes, refused: 'misnamed' });
  return variants;
}

function jpegVariants(name, bytes, random) {
  const variants = [];
  const add = (label, data, refused) =>
    variants.push({ name: `${name}: ${label}`, ext: '.jpg', data, refused });
  const segments = jpegSegments(bytes);
  // A long scan is cut in a few more places, restart markers included.
  segments.forEach((segment, index) => {
    const cuts = new Set(cutsIn(segment.start, segment.end));
    if (segment.marker === 'scan') {
      for (let k = 1; k < 8; k++)
        cuts.add(segment.start + Math.floor(((segment.end - segment.start) * k) / 8));
    }
    for (const cut of cuts) {
      add(`cut in ${segment.marker} #${index} at ${cut}`, bytes.subarray(0, cut), 'truncated');
    }
  });
  const firstScan = segments.find((segment) => segment.marker === 'scan');
  for (let i = 0; i < 8; i++) {
    const { out, flips } = flipBits(bytes, random, 2, firstScan.start, 1 + random.int(3));
    add(`header bits ${flips} flipped`, out);
  }
  const scans = segments.filter((segment) => segment.marker === 'scan');
  for (let i = 0; i < 8; i++) {
    const scan = scans[random.int(scans.length)];
    const { out, flips } = flipBits(bytes, random, scan.start, scan.end, 1 + random.int(4));
    add(`scan bits ${flips} flipped`, out);
  }
  const sof = segments.find((segment) => /^SOF/.test(segment.marker));
  const forge = (label, edit) => {
    const out = Buffer.from(bytes);
    edit(out, sof.start + 4);
    add(`SOF ${label}`, out);
  };
  for (const [width, height] of [
    [0, 32],
    [48, 0],
    [65535, 65535],
    [65535, 2048],
    [1, 1],
  ]) {
    forge(`${width}x${height}`, (out, at) => {
      out.writeUInt16BE(height, at + 1);
      out.writeUInt16BE(width, at + 3);
    });
  }
  for (const precision of [12, 16, 0])
    forge(`precision ${precision}`, (out, at) => {
      out[at] = precision;
    });
  for (const components of [0, 2, 4, 255])
    forge(`${components} components`, (out, at) => {
      out[at + 5] = components;
    });
  for (const sampling of [0x00, 0xff, 0x41])
    forge(`sampling ${sampling}`, (out, at) => {
      out[at + 7] = sampling;
    });
  forge('quantisation table 9', (out, at) => {
    out[at + 8] = 9;
  });
  const drop = (marker, refused) => {
    const found = segments.filter((segment) => segment.marker === marker);
    if (found.length === 0) return;
    const parts = [];
    let at = 0;
    for (const segment of found) {
      parts.push(bytes.subarray(at, segment.start));
      at = segment.end;
    }
    parts.push(bytes.subarray(at));
    add(`no ${marker}`, Buffer.concat(parts), refused);
  };
  for (const marker of ['DQT', 'DHT', 'APP0']) drop(marker);
  drop('EOI', 'truncated');
  add('SOF twice', Buffer.concat([bytes.subarray(0, sof.end), bytes.subarray(sof.start)]));
  add('garbage after EOI', Buffer.concat([bytes, Buffer.alloc(64, 0xa5)]));
  variants.push({ name: `${name}: named .png`, ext: '.png', data: bytes, refused: 'misnamed' });
  return variants;
}

function allVariants() {
  const variants = [];
  for (const [name, bytes] of bases()) {
    const random = prng(seedOf(name));
    variants.push({ name: `${name}: intact`, ext: path.extname(name), data: bytes, intact: true });
    variants.push(...(name.endsWith('.png') ? pngVariants : jpegVariants)(name, bytes, random));
  }
  return variants;
}

// ---- The child: one variant at a time, announcing each before its call ------

function child(manifestFile, outDir) {
  const { morvex } = builds;
  const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
  const todo = JSON.parse(process.argv[5]);
  let position = 0;
  const next = () => {
    if (position === todo.length) return;
    const index = todo[position++];
    const { file } = manifest[index];
    const destination = path.join(outDir, `out-${index}.png`);
    fs.writeSync(1, `start ${index}\n`);
    const timer = setTimeout(() => {
      fs.writeSync(1, `hang ${index}\n`);
      // exit() would wait for the pool thread that hangs.
      process.kill(process.pid, 'SIGKILL');
    }, CALL_TIMEOUT_MS);
    morvex.generate_preview(file, destination, (saved) => {
      clearTimeout(timer);
      let outcome = String(saved);
      if (saved === true) {
        try {
          const png = decodePng(fs.readFileSync(destination));
          outcome += ` ${png.width}x${png.height}`;
        } catch (error) {
          outcome += ` invalid PNG: ${error.message}`;
        }
        fs.rmSync(destination, { force: true });
      } else if (fs.existsSync(destination)) {
        outcome += ' but a file was written';
      }
      fs.writeSync(1, `done ${index} ${outcome}\n`);
      next();
    });
  };
  next();
}

// ---- The parent ------------------------------------------------------------

function judge(variant, outcome) {
  if (!/^(true|false)\b/.test(outcome)) return `callback got ${outcome}`;
  if (/invalid PNG|file was written/.test(outcome)) return outcome;
  const saved = outcome.startsWith('true');
  if (saved) {
    const [width, height] = outcome.split(' ')[1].split('x').map(Number);
    if (!(width >= 1 && height >= 1 && width < 2048 && height < 2048))
      return `preview of ${width}x${height}`;
  }
  if (saved && variant.refused) return `accepted, though ${variant.refused}`;
  if (!saved && variant.intact) return 'the intact file was refused';
  return null;
}

async function main() {
  const all = allVariants();
  // The short form keeps every intact file and a fixed sixteenth of the rest.
  const chosen = all.filter((variant, index) => !short || variant.intact || index % 16 === 0);
  const dir = tempDir('bad-input');
  try {
    const manifest = chosen.map((variant, index) => {
      const file = path.join(dir, `variant-${index}${variant.ext}`);
      fs.writeFileSync(file, variant.data);
      return { name: variant.name, file };
    });
    const manifestFile = path.join(dir, 'manifest.json');
    fs.writeFileSync(manifestFile, JSON.stringify(manifest));
    const outDir = path.join(dir, 'out');
    fs.mkdirSync(outDir);

    const faults = [];
    const outcomes = new Map();
    const parallel = Math.max(1, Math.min(8, cores()));
    const groups = Array.from({ length: parallel }, (_, g) =>
      chosen.map((_, index) => index).filter((index) => index % parallel === g),
    );
    // A child that dies or hangs is named by the variant it had started;
    // a new child goes on with the rest of its group.
    await pool(groups, parallel, async (group) => {
      let todo = group;
      while (todo.length > 0) {
        const run = await runChild(
          process.execPath,
          [__filename, '--child', manifestFile, outDir, JSON.stringify(todo)],
          { timeoutMs: CHILD_TIMEOUT_MS },
        );
        let started = null;
        for (const line of run.stdout.split('\n')) {
          const [word, index, ...rest] = line.split(' ');
          if (word === 'start') started = Number(index);
          if (word === 'done') {
            outcomes.set(Number(index), rest.join(' '));
            started = null;
          }
          if (word === 'hang')
            faults.push(`${chosen[Number(index)].name}: no answer in ${CALL_TIMEOUT_MS} ms`);
        }
        const finished = todo.filter((index) => outcomes.has(index));
        if (started !== null) {
          if (!run.stdout.includes(`hang ${started}`)) {
            const how = run.timedOut
              ? 'hung the child'
              : `ended the child (${run.signal || run.status})`;
            faults.push(
              `${chosen[started].name}: ${how}${run.stderr ? `\n${run.stderr.slice(0, 2000)}` : ''}`,
            );
          }
          todo = todo.filter((index) => !outcomes.has(index) && index !== started);
        } else if (finished.length !== todo.length) {
          faults.push(
            `a child ended early (${run.signal || run.status})\n${run.stderr.slice(0, 2000)}`,
          );
          break;
        } else {
          todo = [];
        }
      }
    });
    let accepted = 0;
    chosen.forEach((variant, index) => {
      if (!outcomes.has(index)) return;
      const outcome = outcomes.get(index);
      if (outcome.startsWith('true')) accepted++;
      if (process.env.STRESS_VERBOSE === '1') console.log(`${variant.name} -> ${outcome}`);
      const fault = judge(variant, outcome);
      if (fault) faults.push(`${variant.name}: ${fault}`);
    });
    console.log(
      `bad-input: ${chosen.length} variants of ${all.length}: ${accepted} saved a preview, ` +
        `${outcomes.size - accepted} gave false`,
    );
    report('bad-input', faults);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The small intact files, as seeds for the decoder's fuzz run.
function writeSeeds(dir) {
  fs.mkdirSync(path.join(dir, 'png'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'jpg'), { recursive: true });
  for (const [name, bytes] of bases()) {
    if (name.startsWith('large-') || bytes.length > 65536) continue;
    fs.writeFileSync(path.join(dir, name.endsWith('.png') ? 'png' : 'jpg', name), bytes);
    if (name === 'rgb.png')
      fs.writeFileSync(path.join(dir, 'png', 'forged-text.png'), forgedTextLength(bytes));
  }
}

if (process.argv[2] === '--child') {
  child(process.argv[3], process.argv[4]);
} else if (process.argv[2] === '--seeds') {
  writeSeeds(process.argv[3]);
} else {
  main();
}
