'use strict';
// Previews per second of a large JPEG and a large PNG (about 12 megapixels
// each, photo-like) with pool sizes 1, 2, 4 and 8. Each measurement is a
// child process with its own UV_THREADPOOL_SIZE; the children of all sizes
// and formats are interleaved in random order, round after round, and the
// median of the rounds is reported. As a control, 4 and 8 single-thread
// processes run side by side ("N procs x pool 1"): if those slow down per
// preview as much, the limit is the machine, not the module.
//
//   node bench/throughput.js [--quick]
//   node bench/throughput.js --child jpeg|png POOL_SIZE PER_THREAD
//     (one measurement, printed as JSON; also handy under perf)
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const common = require('./common');
const builds = require('../test/support/builds');
const { tempDir } = require('../test/support/runs');

const poolSizes = [1, 2, 4, 8];
const formats = ['jpeg', 'png'];

async function child(format, size, perThread) {
  const { generate_preview } = builds.morvex;
  const images = common.sampleImages();
  const source = images[format];
  const dir = tempDir('bench-throughput');
  // One destination per request in flight: no two saves share a file.
  const run = (count) =>
    new Promise((resolve, reject) => {
      let left = count;
      for (let i = 0; i < count; i++) {
        generate_preview(source, path.join(dir, `preview-${i % (2 * size)}.png`), (saved) => {
          if (!saved) reject(new Error(`preview of ${source} failed`));
          if (--left === 0) resolve();
        });
      }
    });
  // Every thread makes one first, so that start-up costs stay out.
  await run(size);
  // Side-by-side processes start their timed part together, on the
  // parent's word.
  if (process.argv.includes('--sync')) {
    process.stdout.write('ready\n');
    await new Promise((resolve) => process.stdin.once('data', resolve));
    process.stdin.pause();
  }
  const cpuBefore = process.cpuUsage();
  const start = common.now();
  await run(size * perThread);
  const end = common.now();
  const cpu = process.cpuUsage(cpuBefore);
  fs.rmSync(dir, { recursive: true, force: true });
  // The monotonic clock is one for all processes, so the parent can join
  // the windows of side-by-side children.
  process.stdout.write(
    `${JSON.stringify({
      previews: size * perThread,
      start: String(start),
      end: String(end),
      cpuSeconds: (cpu.user + cpu.system) / 1e6,
    })}\n`,
  );
}

function spawnChild(format, size, perThread, sync) {
  const args = [__filename, '--child', format, String(size), String(perThread)];
  if (common.quick) args.push('--quick');
  if (sync) args.push('--sync');
  const worker = childProcess.spawn(process.execPath, args, {
    env: { ...process.env, UV_THREADPOOL_SIZE: String(size) },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let output = '';
  let readyResolve;
  const ready = new Promise((resolve) => (readyResolve = resolve));
  worker.stdout.setEncoding('utf8');
  worker.stdout.on('data', (chunk) => {
    output += chunk;
    if (output.startsWith('ready\n')) readyResolve();
  });
  const result = new Promise((resolve, reject) => {
    worker.on('close', (code) => {
      if (code !== 0) return reject(new Error(`benchmark child exited with ${code}`));
      resolve(JSON.parse(output.trim().split('\n').pop()));
    });
  });
  return { ready, go: () => worker.stdin.end('go\n'), result };
}

// One process with a pool of `size`, or `size` processes with a pool of 1
// each whose timed parts start together, joined as if one.
async function measure(format, size, perThread, processes) {
  const children = processes
    ? Array.from({ length: size }, () => spawnChild(format, 1, perThread, true))
    : [spawnChild(format, size, perThread, false)];
  if (processes) {
    await Promise.all(children.map((c) => c.ready));
    for (const c of children) c.go();
  }
  const runs = await Promise.all(children.map((c) => c.result));
  const start = runs.reduce(
    (min, m) => (BigInt(m.start) < min ? BigInt(m.start) : min),
    BigInt(runs[0].start),
  );
  const end = runs.reduce(
    (max, m) => (BigInt(m.end) > max ? BigInt(m.end) : max),
    BigInt(runs[0].end),
  );
  return {
    previews: runs.reduce((sum, m) => sum + m.previews, 0),
    cpuSeconds: runs.reduce((sum, m) => sum + m.cpuSeconds, 0),
    seconds: Number(end - start) / 1e9,
  };
}

const rateOf = (m) => m.previews / m.seconds;

async function main() {
  const { cores, line } = common.machine();
  const rounds = common.quick ? 1 : 4;
  const perThread = common.quick ? 1 : 3;
  const images = common.sampleImages();
  const results = {};
  for (const format of formats) {
    for (const size of poolSizes) {
      results[`${format}/${size}/`] = [];
      if (size >= 4) results[`${format}/${size}/procs`] = [];
    }
  }
  for (let r = 0; r < rounds; r++) {
    for (const key of common.shuffled(Object.keys(results))) {
      const [format, size, processes] = key.split('/');
      results[key].push(await measure(format, Number(size), perThread, processes === 'procs'));
    }
  }

  console.log(`# Previews per second, by pool size`);
  console.log(line);
  console.log(
    `sources ${images.width}x${images.height}: JPEG q90 ${(images.sizes.jpeg / 2 ** 20).toFixed(1)} MiB, ` +
      `PNG RGB ${(images.sizes.png / 2 ** 20).toFixed(1)} MiB; ${perThread} previews per pool thread ` +
      `after one warm-up each; median of ${rounds} interleaved rounds\n`,
  );
  const rows = [];
  for (const format of formats) {
    const base = common.median(results[`${format}/1/`].map(rateOf));
    for (const key of Object.keys(results).filter((k) => k.startsWith(`${format}/`))) {
      const [, sizeText, processes] = key.split('/');
      const size = Number(sizeText);
      const runs = results[key];
      const previewsPerSecond = common.median(runs.map(rateOf));
      const threadsBusy = common.median(runs.map((m) => m.cpuSeconds / m.seconds));
      const speedUp = previewsPerSecond / base;
      rows.push([
        processes ? `${format}, ${size} procs x pool 1` : `${format}, pool ${size}`,
        common.fmt(previewsPerSecond),
        common.fmt(speedUp),
        common.fmt(previewsPerSecond / Math.min(size, cores)),
        `${common.fmt((100 * speedUp) / Math.min(size, cores), 0)}%`,
        common.fmt(threadsBusy, 1),
        common.fmt(common.median(runs.map((m) => (1000 * m.cpuSeconds) / m.previews)), 0),
      ]);
    }
  }
  console.log(
    common.table(
      [
        'format, pool',
        'previews/s',
        'speed-up',
        'per core',
        'of linear',
        'CPUs busy',
        'CPU ms/preview',
      ],
      rows,
    ),
  );
  console.log(
    `\n"per core" divides by min(threads, ${cores} cores available); speed-up is over one process` +
      ` with pool 1; "CPUs busy" is CPU time over wall time.`,
  );
}

if (process.argv[2] === '--child') {
  child(process.argv[3], Number(process.argv[4]), Number(process.argv[5])).catch((error) => {
    console.error(error);
    process.exit(1);
  });
} else {
  main();
}
