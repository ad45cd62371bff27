'use strict';
// Round trip of a call that fails fast (a missing source) against
// fs.access of a missing file: from the call to its callback, one at a time
// (each call made from the previous one's callback) and with N in flight
// at once (the time until the last of the N callbacks).
//
//   node bench/roundtrip.js [--quick]
const fs = require('node:fs');
const path = require('node:path');
const common = require('./common');
const builds = require('../test/support/builds');
const { tempDir } = require('../test/support/runs');
const { poolSize } = require('./pool');

const { generate_preview } = builds.morvex;

const sequentialCalls = common.quick ? 50 : 400;
const concurrency = [poolSize(), 64, 1024];
const rounds = common.quick ? 5 : 150;
const warmupRounds = common.quick ? 1 : 5;

const dir = tempDir('bench-roundtrip');
const missing = path.join(dir, 'no-such-photo.jpg');
const destination = path.join(dir, 'preview.png');

const calls = {
  generate_preview: (callback) => generate_preview(missing, destination, callback),
  'fs.access': (callback) => fs.access(missing, callback),
};
const names = Object.keys(calls);

// Mean ns per round trip over `count` calls made one after another.
function sequential(name, count) {
  const call = calls[name];
  return new Promise((resolve) => {
    let left = count;
    const start = common.now();
    const next = () => {
      if (left-- === 0) return resolve(common.nsSince(start) / count);
      call(next);
    };
    next();
  });
}

// ns until the last of `count` calls made at once has called back.
function concurrent(name, count) {
  const call = calls[name];
  return new Promise((resolve) => {
    let left = count;
    const callback = () => {
      if (--left === 0) resolve(common.nsSince(start));
    };
    const start = common.now();
    for (let i = 0; i < count; i++) call(callback);
  });
}

const cases = [
  { label: 'one at a time, per round trip', run: (name) => sequential(name, sequentialCalls) },
  ...concurrency.map((n) => ({
    label: `${n} at once, until the last`,
    run: (name) => concurrent(name, n),
  })),
];

async function main() {
  for (let r = 0; r < warmupRounds; r++) {
    for (const c of cases) for (const name of names) await c.run(name);
  }
  const results = cases.map(() => ({
    times: Object.fromEntries(names.map((n) => [n, []])),
    ratios: [],
  }));
  for (let r = 0; r < rounds; r++) {
    for (const [i, c] of common.shuffled([...cases.entries()])) {
      const round = {};
      for (const name of common.shuffled(names)) round[name] = await c.run(name);
      for (const name of names) results[i].times[name].push(round[name]);
      results[i].ratios.push(round.generate_preview / round['fs.access']);
    }
  }

  console.log(`# Round trip of a call that fails fast (missing source)`);
  console.log(`${common.machine().line}; pool of ${poolSize()} threads`);
  console.log(
    `${rounds} rounds (${sequentialCalls} calls one at a time per round), cases and contenders` +
      ` interleaved in random order; medians, ratio = median of per-round ratios\n`,
  );
  const rows = cases.map((c, i) => {
    const { times, ratios } = results[i];
    const [r1, r3] = common.quartiles(ratios);
    return [
      c.label,
      common.fmt(common.median(times.generate_preview) / 1e3, 1),
      common.fmt(common.median(times['fs.access']) / 1e3, 1),
      common.fmt(common.median(ratios)),
      `${common.fmt(r1)}-${common.fmt(r3)}`,
    ];
  });
  console.log(
    common.table(
      ['case', 'generate_preview us', 'fs.access us', 'ratio (goal <= 1.50)', 'ratio quartiles'],
      rows,
    ),
  );
  fs.rmSync(dir, { recursive: true, force: true });
}

main();
