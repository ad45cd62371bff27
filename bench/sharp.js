'use strict';
// Previews per second against sharp, the usual image library on Linux,
// making the same PNG of the same file within a 1024 by 1024 box: a
// 12-megapixel JPEG and a 4.7-megapixel PNG, with pools of 1 and 8 threads.
// Each measurement is a child process with its own UV_THREADPOOL_SIZE; sharp
// runs one libvips thread per image, so that the pool is the only
// parallelism on both sides. Contenders, formats and pools are interleaved
// in random order, round after round; medians are reported, with the size
// of each preview file.
//
// sharp is installed by the benchmarks themselves (common.sharp), never as
// a dependency of the package; where it cannot be had, the comparison is
// skipped with a line saying why.
//
//   node bench/sharp.js [--quick]
//   node bench/sharp.js --child ours|sharp jpeg|png POOL_SIZE PER_THREAD
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const common = require('./common');
const builds = require('../test/support/builds');
const { tempDir } = require('../test/support/runs');

const contenders = ['ours', 'sharp'];
const formats = ['jpeg', 'png'];
const poolSizes = [1, 8];

// Width and height of each format's source.
const sizes = common.quick
  ? { jpeg: [800, 600], png: [640, 480] }
  : { jpeg: [4000, 3000], png: [2500, 1875] };

function source(format) {
  return common.samplePhoto(format, ...sizes[format]);
}

function previewer(contender) {
  if (contender === 'sharp') {
    const { sharp } = common.sharp();
    sharp.cache(false);
    sharp.concurrency(1);
    return (source, destination) =>
      sharp(source)
        .resize(1024, 1024, { fit: 'inside', withoutEnlargement: true })
        .png()
        .toFile(destination)
        .then(
          () => true,
          () => false,
        );
  }
  const { generate_preview } = builds.morvex;
  return (source, destination) =>
    new Promise((resolve) => generate_preview(source, destination, resolve));
}

async function child(contender, format, size, perThread) {
  const dir = tempDir('bench-sharp');
  const preview = previewer(contender);
  const file = source(format);
  const run = async (count) => {
    const results = await Promise.all(
      Array.from({ length: count }, (_, i) =>
        preview(file, path.join(dir, `preview-${i % (2 * size)}.png`)),
      ),
    );
    if (results.some((saved) => saved !== true))
      throw new Error(`${contender}: a preview of ${file} failed`);
  };
  // Every thread makes one first, so that start-up costs stay out.
  await run(size);
  const start = common.now();
  await run(size * perThread);
  const seconds = common.nsSince(start) / 1e9;
  const bytes = fs.statSync(path.join(dir, 'preview-0.png')).size;
  fs.rmSync(dir, { recursive: true, force: true });
  process.stdout.write(`${JSON.stringify({ previews: size * perThread, seconds, bytes })}\n`);
}

function measure(contender, format, size, perThread) {
  const args = [__filename, '--child', contender, format, String(size), String(perThread)];
  if (common.quick) args.push('--quick');
  const run = childProcess.spawnSync(process.execPath, args, {
    env: { ...process.env, UV_THREADPOOL_SIZE: String(size) },
    encoding: 'utf8',
  });
  if (run.status !== 0) throw new Error(`benchmark child exited with ${run.status}: ${run.stderr}`);
  return JSON.parse(run.stdout.trim().split('\n').pop());
}

function main() {
  console.log('# Previews per second against sharp');
  const { sharp, missing } = common.sharp();
  if (missing) {
    console.log(`sharp comparison skipped: ${missing}`);
    return;
  }
  const { line } = common.machine();
  const rounds = common.quick ? 1 : 5;
  const perThread = common.quick ? 1 : 4;
  const results = {};
  for (const contender of contenders) {
    for (const format of formats)
      for (const size of poolSizes) results[`${format}/${size}/${contender}`] = [];
  }
  for (let r = 0; r < rounds; r++) {
    for (const key of common.shuffled(Object.keys(results))) {
      const [format, size, contender] = key.split('/');
      results[key].push(measure(contender, format, Number(size), perThread));
    }
  }
  console.log(line);
  console.log(
    `sharp ${sharp.versions.sharp}; sources ${sizes.jpeg.join('x')} JPEG q90 and ${sizes.png.join('x')} RGB PNG; ` +
      `${perThread} previews per pool thread after one warm-up each; median of ${rounds} interleaved rounds\n`,
  );
  const rows = [];
  for (const format of formats) {
    for (const size of poolSizes) {
      const rate = (contender) =>
        common.median(results[`${format}/${size}/${contender}`].map((m) => m.previews / m.seconds));
      const bytes = (contender) => results[`${format}/${size}/${contender}`][0].bytes;
      rows.push([
        `${format}, pool ${size}`,
        common.fmt(rate('ours'), 1),
        common.fmt(rate('sharp'), 1),
        `${common.fmt(rate('ours') / rate('sharp'))}x`,
        common.fmt(bytes('ours') / 2 ** 20),
        common.fmt(bytes('sharp') / 2 ** 20),
      ]);
    }
  }
  console.log(
    common.table(
      ['format, pool', 'ours/s', 'sharp/s', 'ours/sharp', 'our file MiB', "sharp's MiB"],
      rows,
    ),
  );
}

if (process.argv[2] === '--child') {
  child(process.argv[3], process.argv[4], Number(process.argv[5]), Number(process.argv[6])).catch(
    (error) => {
      console.error(error);
      process.exit(1);
    },
  );
} else {
  main();
}
