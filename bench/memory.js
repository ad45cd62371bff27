'use strict';
// Peak memory of one request in flight (the module and the stand-in
// together). A child process with a pool of one thread makes one call that
// fails fast (the thread, COM and the stand-in are then up), settles,
// resets the kernel's peak-RSS mark, makes one preview of the 12-megapixel
// JPEG or PNG, and reports how far the peak rose over the resident size
// just before: "first" is that preview in an otherwise idle process,
// "warm" the same after small previews of both formats have run (the heap
// arena then keeps some freed memory). The fail-fast call measured the same
// way is the floor of the method.
//
// Then the big pictures, made with sharp where it can be had: baseline JPEG
// and non-interlaced PNG stream, so one request of 16000x16000 pixels
// should stay within 64 MiB; progressive JPEG and interlaced PNG are held
// whole, under the stand-in's budget of 128 MiB, and refused beyond it.
//
//   node bench/memory.js [--quick]
//   node bench/memory.js --child jpeg|png first|warm   (one measurement, as JSON)
//   node bench/memory.js --big FILE                    (one big picture, as JSON)
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const common = require('./common');
const builds = require('../test/support/builds');
const { tempDir } = require('../test/support/runs');

const MiB = 2 ** 20;

function status() {
  const text = fs.readFileSync('/proc/self/status', 'utf8');
  const kib = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(text)[1]) * 1024;
  return { rss: kib('VmRSS'), hwm: kib('VmHWM') };
}

// Since Linux 4.0, writing 5 resets VmHWM to the current RSS.
function resetPeak() {
  try {
    fs.writeFileSync('/proc/self/clear_refs', '5');
    return true;
  } catch {
    return false;
  }
}

// Width and height from a PNG's IHDR.
function pngSize(file) {
  const header = Buffer.alloc(24);
  const fd = fs.openSync(file, 'r');
  fs.readSync(fd, header, 0, 24, 0);
  fs.closeSync(fd);
  return { width: header.readUInt32BE(16), height: header.readUInt32BE(20) };
}

async function child(format, mode) {
  const { generate_preview } = builds.morvex;
  const small = common.sampleImages({ small: true });
  const large = common.sampleImages();
  const dir = tempDir('bench-memory');
  const destination = path.join(dir, 'preview.png');
  const preview = (source) =>
    new Promise((resolve, reject) =>
      generate_preview(source, destination, (saved) =>
        saved ? resolve() : reject(new Error(`preview of ${source} failed`)),
      ),
    );
  const settle = () => new Promise((resolve) => setTimeout(resolve, 20));

  const measureOne = async (source, fails = false) => {
    global.gc();
    await settle();
    const before = status();
    const reset = resetPeak();
    const base = reset ? status().hwm : before.hwm;
    await preview(source).catch((error) => {
      if (!fails) throw error;
    });
    const after = status();
    return {
      growth: after.hwm - (reset ? before.rss : base),
      retained: after.rss - before.rss,
      reset,
    };
  };
  const floor = await measureOne(path.join(dir, 'missing.jpg'), true);
  if (mode === 'warm') {
    for (const warm of [small.jpeg, small.png, small.jpeg, small.png]) await preview(warm);
  }
  const one = { ...(await measureOne(large[format])), ...pngSize(destination) };
  fs.rmSync(dir, { recursive: true, force: true });
  process.stdout.write(`${JSON.stringify({ format, mode, floor, one })}\n`);
}

// One preview of `file` in a fresh process, after a call that fails fast.
async function bigChild(file) {
  const { generate_preview } = builds.morvex;
  const dir = tempDir('bench-memory');
  const preview = (source) =>
    new Promise((resolve) => generate_preview(source, path.join(dir, 'preview.png'), resolve));
  await preview(path.join(dir, 'missing.jpg'));
  global.gc();
  await new Promise((resolve) => setTimeout(resolve, 20));
  const before = status();
  resetPeak();
  const start = common.now();
  const saved = await preview(file);
  const milliseconds = common.nsSince(start) / 1e6;
  const growth = status().hwm - before.rss;
  fs.rmSync(dir, { recursive: true, force: true });
  process.stdout.write(`${JSON.stringify({ saved, growth, milliseconds })}\n`);
}

// Smooth, photo-like big pictures (noise enlarged), cached beside the other
// samples; the name says what each is.
async function bigSamples(sharp) {
  const kinds = [
    ['baseline JPEG', 16000, 16000, 'jpg', { quality: 85 }],
    ['PNG', 16000, 16000, 'png', { compressionLevel: 1 }],
    ['progressive JPEG, under budget', 6400, 6400, 'jpg', { quality: 85, progressive: true }],
    ['interlaced PNG, under budget', 6400, 6400, 'png', { compressionLevel: 1, progressive: true }],
    ['progressive JPEG, over budget', 16000, 16000, 'jpg', { quality: 85, progressive: true }],
    [
      'interlaced PNG, over budget',
      16000,
      16000,
      'png',
      { compressionLevel: 1, progressive: true },
    ],
  ];
  const samples = [];
  for (const [name, width, height, extension, options] of kinds) {
    const tag = Object.entries(options)
      .map(([key, value]) => `${key}${value}`)
      .join('-');
    const file = path.join(common.cacheDir, `big-${width}x${height}-${tag}-v2.${extension}`);
    if (!fs.existsSync(file)) {
      const seed = sharp({
        create: {
          width: 200,
          height: 200,
          channels: 3,
          background: '#808080',
          noise: { type: 'gaussian', mean: 128, sigma: 50 },
        },
      });
      const enlarged = sharp(await seed.png().toBuffer(), { limitInputPixels: false }).resize(
        width,
        height,
      );
      const encoded = extension === 'jpg' ? enlarged.jpeg(options) : enlarged.png(options);
      await encoded.toFile(`${file}.${process.pid}.tmp`);
      fs.renameSync(`${file}.${process.pid}.tmp`, file);
    }
    samples.push({ name, file, width, height });
  }
  return samples;
}

async function big() {
  console.log(`\n# Peak memory of one request for a big picture`);
  const { sharp, missing } = common.sharp();
  if (missing) {
    console.log(`big pictures skipped: they are made with sharp, and ${missing}`);
    return;
  }
  const samples = await bigSamples(sharp);
  const rounds = 3;
  const rows = [];
  for (const { name, file, width, height } of samples) {
    const runs = Array.from({ length: rounds }, () =>
      JSON.parse(
        childProcess
          .execFileSync(process.execPath, ['--expose-gc', __filename, '--big', file], {
            env: { ...process.env, UV_THREADPOOL_SIZE: '1' },
            encoding: 'utf8',
          })
          .trim()
          .split('\n')
          .pop(),
      ),
    );
    rows.push([
      name,
      `${width}x${height}`,
      common.fmt(fs.statSync(file).size / MiB, 1),
      runs[0].saved ? 'saved' : 'refused',
      common.fmt(common.median(runs.map((m) => m.growth)) / MiB, 1),
      common.fmt(common.median(runs.map((m) => m.milliseconds)), 0),
    ]);
  }
  console.log(
    `pool of 1 thread; peak RSS over RSS just before the call; median of ${rounds} processes each\n`,
  );
  console.log(
    common.table(['picture', 'size', 'file MiB', 'result', 'peak growth MiB', 'ms'], rows),
  );
}

function measure(format, mode) {
  const output = childProcess.execFileSync(
    process.execPath,
    ['--expose-gc', __filename, '--child', format, mode, ...(common.quick ? ['--quick'] : [])],
    { env: { ...process.env, UV_THREADPOOL_SIZE: '1' }, encoding: 'utf8' },
  );
  return JSON.parse(output.trim().split('\n').pop());
}

function main() {
  const rounds = common.quick ? 1 : 7;
  const formats = ['jpeg', 'png'];
  const images = common.sampleImages();
  common.sampleImages({ small: true });
  const modes = ['first', 'warm'];
  const keys = formats.flatMap((format) => modes.map((mode) => `${format}/${mode}`));
  const results = Object.fromEntries(keys.map((key) => [key, []]));
  for (let r = 0; r < rounds; r++) {
    for (const key of common.shuffled(keys)) results[key].push(measure(...key.split('/')));
  }

  console.log(`# Peak memory of one request in flight (module and stand-in)`);
  console.log(common.machine().line);
  console.log(
    `source ${images.width}x${images.height}; pool of 1 thread; peak RSS (VmHWM, reset before` +
      ` the call) over RSS just before it; median of ${rounds} processes each\n`,
  );
  const rows = keys.map((key) => {
    const runs = results[key];
    const { width, height } = runs[0].one;
    const bitmap = (width * height * 4) / MiB;
    const growth = common.median(runs.map((m) => m.one.growth)) / MiB;
    const [q1, q3] = common.quartiles(runs.map((m) => m.one.growth / MiB));
    return [
      key.replace('/', ', '),
      `${width}x${height}`,
      common.fmt(bitmap, 1),
      common.fmt(growth, 1),
      `${common.fmt(q1, 1)}-${common.fmt(q3, 1)}`,
      common.fmt(growth / bitmap, 2),
      common.fmt(common.median(runs.map((m) => m.one.retained)) / MiB, 1),
      common.fmt(common.median(runs.map((m) => m.floor.growth)) / MiB, 1),
    ];
  });
  console.log(
    common.table(
      [
        'format, process',
        'preview',
        'bitmap MiB',
        'peak growth MiB',
        'quartiles',
        'x bitmap',
        'kept after MiB',
        'floor MiB',
      ],
      rows,
    ),
  );
  console.log(
    `\n"bitmap" is one copy of the thumbnail at 4 bytes a pixel; "floor" is the same measure` +
      ` around a call that fails fast.`,
  );
  if (!Object.values(results).every((runs) => runs.every((m) => m.one.reset))) {
    console.log('note: /proc/self/clear_refs was not writable; growth is over the earlier peak');
  }
  // Big pictures take minutes to make the first time; quick runs leave them out.
  if (!common.quick) return big();
}

const fail = (error) => {
  console.error(error);
  process.exit(1);
};
if (process.argv[2] === '--child') {
  child(process.argv[3], process.argv[4]).catch(fail);
} else if (process.argv[2] === '--big') {
  bigChild(process.argv[3]).catch(fail);
} else {
  Promise.resolve(main()).catch(fail);
}
