'use strict';
// Load: CALLS requests queued at once, in a child process for each pool size
// (UV_THREADPOOL_SIZE 1, 4 and 16). Each request has a source of its own
// (a size and colour no other request has), and successes and failures are
// mixed in a fixed pattern. Fails unless every callback runs exactly once
// with its own request's result, every saved file is the preview of its own
// source, no failed request wrote anything, and nothing of the stand-in is
// left alive.
//
//   node test/stress/load.js [CALLS]     10000; 1000 with STRESS_SHORT=1
const fs = require('node:fs');
const path = require('node:path');
const builds = require('../support/builds');
const { solidJpeg } = require('../support/jpeg');
const { decodePng, solidPng } = require('../support/png');
const { report, runChild, short, tempDir } = require('../support/runs');

const POOL_SIZES = [1, 4, 16];
const KINDS = ['png', 'jpeg', 'png', 'missing', 'text', 'corrupt', 'unwritable'];
// A JPEG of one colour comes back within a few levels of it.
const JPEG_TOLERANCE = 8;

// Request i: its kind, a size no other request has, and a colour.
function request(i) {
  const kind = KINDS[i % KINDS.length];
  const width = 1 + (i % 100);
  const height = 1 + Math.floor(i / 100);
  const rgb =
    kind === 'jpeg'
      ? [16 * (i % 16), 16 * ((i >> 4) % 16), 255 - 16 * ((i >> 8) % 16)]
      : [i & 255, (i >> 8) & 255, (i * 7) & 255];
  return { kind, width, height, rgb, saves: kind === 'png' || kind === 'jpeg' };
}

function makeSources(dir, calls) {
  const text = path.join(dir, 'notes.txt');
  fs.writeFileSync(text, 'no thumbnail here\n');
  const sources = [];
  for (let i = 0; i < calls; i++) {
    const { kind, width, height, rgb } = request(i);
    const png = path.join(dir, `source-${i}.png`);
    switch (kind) {
      case 'png':
      case 'unwritable':
        fs.writeFileSync(png, solidPng(width, height, rgb));
        sources.push(png);
        break;
      case 'jpeg':
        sources.push(path.join(dir, `source-${i}.jpg`));
        fs.writeFileSync(sources[i], solidJpeg(width, height, rgb));
        break;
      case 'missing':
        sources.push(path.join(dir, `missing-${i}.png`));
        break;
      case 'text':
        sources.push(text);
        break;
      case 'corrupt': {
        const bytes = solidPng(width, height, rgb);
        fs.writeFileSync(png, bytes.subarray(0, bytes.length - 20 - (i % 17)));
        sources.push(png);
        break;
      }
    }
  }
  return sources;
}

// The child: queues every request in one go, then checks.
function child(sources, outDir) {
  const { morvex, standin } = builds;
  const calls = sources.length;
  const destination = (i) =>
    request(i).kind === 'unwritable'
      ? path.join(outDir, 'no-such-folder', `out-${i}.png`)
      : path.join(outDir, `out-${i}.png`);
  const counts = new Uint32Array(calls);
  const results = new Array(calls);
  let done = 0;
  const started = process.hrtime.bigint();
  for (let i = 0; i < calls; i++) {
    morvex.generate_preview(sources[i], destination(i), (saved) => {
      counts[i]++;
      results[i] = saved;
      if (++done === calls) setTimeout(check, 100);
    });
  }

  function check() {
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    const faults = [];
    for (let i = 0; i < calls; i++) {
      const expected = request(i);
      if (counts[i] !== 1) faults.push(`request ${i}: callback ran ${counts[i]} times`);
      if (results[i] !== expected.saves)
        faults.push(`request ${i} (${expected.kind}): got ${results[i]}`);
      const file = destination(i);
      if (!expected.saves) {
        if (fs.existsSync(file)) faults.push(`request ${i} (${expected.kind}): wrote ${file}`);
        continue;
      }
      if (!fs.existsSync(file)) {
        faults.push(`request ${i}: no file`);
        continue;
      }
      faults.push(...checkPreview(i, expected, decodePng(fs.readFileSync(file))));
    }
    const live = standin.live();
    if (JSON.stringify(live) !== JSON.stringify(builds.NOTHING_LIVE)) {
      faults.push(`stand-in resources still alive: ${JSON.stringify(live)}`);
    }
    process.stdout.write(JSON.stringify({ seconds, faults }));
  }
}

function checkPreview(i, { kind, width, height, rgb }, png) {
  if (png.width !== width || png.height !== height) {
    return [`request ${i}: ${png.width}x${png.height}, not the ${width}x${height} of its source`];
  }
  const tolerance = kind === 'jpeg' ? JPEG_TOLERANCE : 0;
  let worst = 0;
  for (let at = 0; at < png.data.length; at += 4) {
    for (let c = 0; c < 3; c++) worst = Math.max(worst, Math.abs(png.data[at + c] - rgb[c]));
    if (png.data[at + 3] !== 255) return [`request ${i}: not opaque`];
  }
  return worst > tolerance ? [`request ${i}: colour off by ${worst} from rgb(${rgb})`] : [];
}

async function main() {
  const calls = Number(process.argv[2] || (short ? 1000 : 10000));
  const dir = tempDir('load');
  try {
    const sources = makeSources(dir, calls);
    const manifest = path.join(dir, 'sources.json');
    fs.writeFileSync(manifest, JSON.stringify(sources));
    const runs = await Promise.all(
      POOL_SIZES.map(async (size) => {
        const outDir = path.join(dir, `pool-${size}`);
        fs.mkdirSync(outDir);
        const run = await runChild(process.execPath, [__filename, '--child', manifest, outDir], {
          env: { UV_THREADPOOL_SIZE: String(size) },
          timeoutMs: 15 * 60 * 1000,
        });
        if (run.status !== 0 || run.timedOut) {
          const how = run.timedOut ? 'timed out' : `ended with ${run.signal || run.status}`;
          return { size, faults: [`pool of ${size}: the child ${how}\n${run.stderr}`] };
        }
        const { seconds, faults } = JSON.parse(run.stdout);
        return { size, seconds, faults: faults.map((fault) => `pool of ${size}: ${fault}`) };
      }),
    );
    for (const { size, seconds } of runs) {
      if (seconds !== undefined) {
        console.log(`load: pool of ${size}: ${calls} calls in ${seconds.toFixed(2)} s`);
      }
    }
    report(
      'load',
      runs.flatMap((run) => run.faults),
      `every callback ran once with its own result and file, pool sizes ${POOL_SIZES.join(', ')}`,
    );
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (process.argv[2] === '--child') {
  child(JSON.parse(fs.readFileSync(process.argv[3], 'utf8')), process.argv[4]);
} else {
  main();
}
