'use strict';
// Memory over time: after warm-up rounds, CALLS more calls over every road
// (saved PNG and JPEG, missing source, no thumbnail, corrupt data,
// unwritable destination, U+0000, a throwing callback) must not grow the
// resident set by more than a few MiB (LIMIT_MIB). The stand-in's call log
// is off and garbage is collected between rounds, so that what stays is
// what leaks.
//
//   node test/stress/memory.js [CALLS]    100000; 10000 with STRESS_SHORT=1
//   MEMORY_LIMIT_MIB: the allowed growth (4, or 2 for the short run)
const fs = require('node:fs');
const path = require('node:path');
const builds = require('../support/builds');
const { solidJpeg } = require('../support/jpeg');
const { encodePng } = require('../support/png');
const { report, short, tempDir } = require('../support/runs');

// The short run has a tenth of the calls, so half the allowance: a leak of a
// request record (some 300 bytes with its callback) shows in either.
const LIMIT_MIB = Number(process.env.MEMORY_LIMIT_MIB || (short ? 2 : 4));
const ROUND = 2000;
const WARM_UP_ROUNDS = 5;
const MiB = 1024 * 1024;

function main() {
  const calls = Number(process.argv[2] || (short ? 10000 : 100000));
  if (typeof global.gc !== 'function') {
    // Run again with the collector exposed.
    const { status } = require('node:child_process').spawnSync(
      process.execPath,
      ['--expose-gc', __filename, String(calls)],
      { stdio: 'inherit' },
    );
    process.exit(status ?? 1);
  }
  const { morvex, standin } = builds;
  standin.setTracing(false);
  const dir = tempDir('memory');
  const file = (name, bytes) => {
    fs.writeFileSync(path.join(dir, name), bytes);
    return path.join(dir, name);
  };
  const png = file(
    'a.png',
    encodePng({ width: 24, height: 16, colorType: 6, pixel: (x, y) => [x * 10, y * 15, 99, 200] }),
  );
  const jpg = file('a.jpg', solidJpeg(20, 12, [10, 200, 30]));
  const text = file('a.txt', 'no thumbnail\n');
  const bytes = fs.readFileSync(png);
  const corrupt = file('corrupt.png', bytes.subarray(0, bytes.length - 16));
  const out = (slot) => path.join(dir, `out-${slot}.png`);
  const roads = [
    [png, out, true],
    [jpg, out, true],
    [path.join(dir, 'missing.jpg'), out, false],
    [text, out, false],
    [corrupt, out, false],
    [png, (slot) => path.join(dir, 'none', `${slot}.png`), false],
    [`${jpg}\0`, out, false],
    [png, out, 'throws'],
  ];
  let thrown = 0;
  process.on('uncaughtException', (error) => {
    if (error.message !== 'thrown by a callback') throw error;
    thrown++;
  });

  const faults = [];
  const round = () =>
    new Promise((resolve) => {
      let left = ROUND;
      for (let slot = 0; slot < ROUND; slot++) {
        const [source, destination, expected] = roads[slot % roads.length];
        morvex.generate_preview(source, destination(slot), (saved) => {
          if (expected !== 'throws' && saved !== expected) faults.push(`${source}: got ${saved}`);
          if (--left === 0) setImmediate(resolve);
          if (expected === 'throws') throw new Error('thrown by a callback');
        });
      }
    });
  const settle = () => {
    global.gc();
    global.gc();
    return process.memoryUsage.rss();
  };

  (async () => {
    for (let r = 0; r < WARM_UP_ROUNDS; r++) await round();
    const before = settle();
    let peak = before;
    const rounds = Math.ceil(calls / ROUND);
    for (let r = 0; r < rounds; r++) {
      await round();
      peak = Math.max(peak, settle());
    }
    const after = settle();
    const growth = (after - before) / MiB;
    console.log(
      `memory: ${rounds * ROUND} calls after ${WARM_UP_ROUNDS * ROUND} of warm-up: ` +
        `resident ${(before / MiB).toFixed(1)} MiB -> ${(after / MiB).toFixed(1)} MiB ` +
        `(growth ${growth.toFixed(2)} MiB, peak ${(peak / MiB).toFixed(1)} MiB, limit ${LIMIT_MIB} MiB)`,
    );
    if (growth > LIMIT_MIB) faults.push(`resident memory grew by ${growth.toFixed(2)} MiB`);
    const expectedThrown = (rounds + WARM_UP_ROUNDS) * (ROUND / roads.length);
    if (thrown !== expectedThrown)
      faults.push(`${thrown} errors thrown, ${expectedThrown} expected`);
    const live = standin.live();
    if (JSON.stringify(live) !== JSON.stringify(builds.NOTHING_LIVE)) {
      faults.push(`stand-in resources still alive: ${JSON.stringify(live)}`);
    }
    fs.rmSync(dir, { recursive: true, force: true });
    report('memory', faults.slice(0, 100));
  })();
}

main();
