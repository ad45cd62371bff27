'use strict';
// Loop-thread cost of one accepted call: the time spent inside
// generate_preview(missing, destination, cb) against the time inside
// fs.access(missing, cb). Both hand one request to libuv's pool and return.
// Only the submitting loop is timed, in batches; each batch's callbacks are
// drained before the next one starts.
//
// Two settings: "pool held" keeps every pool thread blocked while the batch
// is submitted (the submit alone, no lock contention with the pool);
// "pool running" lets the pool drain the queue meanwhile, as in real use.
//
//   node bench/submit.js [--quick]
const fs = require('node:fs');
const path = require('node:path');
const common = require('./common');
const builds = require('../test/support/builds');
const { tempDir } = require('../test/support/runs');
const { PoolHold, poolSize } = require('./pool');

const { generate_preview } = builds.morvex;

const batch = common.quick ? 200 : 2000;
const rounds = common.quick ? 5 : 150;
const warmupRounds = common.quick ? 2 : 10;

const dir = tempDir('bench-submit');
const missing = path.join(dir, 'no-such-photo.jpg');
const destination = path.join(dir, 'preview.png');
const pool = new PoolHold(dir);

const submitters = {
  generate_preview: (callback) => {
    const start = common.now();
    for (let i = 0; i < batch; i++) generate_preview(missing, destination, callback);
    return common.nsSince(start);
  },
  'fs.access': (callback) => {
    const start = common.now();
    for (let i = 0; i < batch; i++) fs.access(missing, callback);
    return common.nsSince(start);
  },
};
const names = Object.keys(submitters);

let heldLeaks = 0;

// Time to submit one batch, in ns per call; resolves once it has drained.
async function runBatch(name, held) {
  let left = batch;
  let drained;
  const done = new Promise((resolve) => (drained = resolve));
  const callback = () => {
    if (--left === 0) drained();
  };
  const released = held ? pool.hold() : null;
  const elapsed = submitters[name](callback);
  if (held) {
    // Still held: no request of the batch can have run yet.
    await new Promise((resolve) => setImmediate(resolve));
    if (left !== batch) heldLeaks++;
    pool.release();
    await released;
  }
  await done;
  return elapsed / batch;
}

async function measure(held) {
  for (let r = 0; r < warmupRounds; r++) {
    for (const name of names) await runBatch(name, held);
  }
  const perCall = Object.fromEntries(names.map((name) => [name, []]));
  const ratios = [];
  for (let r = 0; r < rounds; r++) {
    const round = {};
    for (const name of common.shuffled(names)) round[name] = await runBatch(name, held);
    for (const name of names) perCall[name].push(round[name]);
    // Paired within a round, so a slow patch of the machine hits both.
    ratios.push(round.generate_preview / round['fs.access']);
  }
  return { perCall, ratios };
}

async function main() {
  console.log(`# Loop-thread cost of one submitted call`);
  console.log(`${common.machine().line}; pool of ${poolSize()} threads`);
  console.log(
    `${rounds} rounds of ${batch} calls per contender and setting, interleaved in random order\n`,
  );
  const rows = [];
  const ratioLines = [];
  for (const [label, held] of [
    ['pool held', true],
    ['pool running', false],
  ]) {
    const { perCall, ratios } = await measure(held);
    for (const name of names) {
      const [q1, q3] = common.quartiles(perCall[name]);
      rows.push([
        `${label}: ${name}`,
        common.fmt(common.median(perCall[name]), 0),
        `${common.fmt(q1, 0)}-${common.fmt(q3, 0)}`,
      ]);
    }
    const [r1, r3] = common.quartiles(ratios);
    ratioLines.push(
      `${label}: generate_preview / fs.access = ${common.fmt(common.median(ratios))}` +
        ` (quartiles ${common.fmt(r1)}-${common.fmt(r3)})`,
    );
  }
  console.log(common.table(['setting: contender', 'ns per call (median)', 'quartiles'], rows));
  console.log(`\nratio, median of per-round ratios (goal: <= 1.00)`);
  for (const line of ratioLines) console.log(`  ${line}`);
  if (heldLeaks > 0) {
    console.log(
      `\nnote: in ${heldLeaks} held batches the pool was not fully held (UV_THREADPOOL_SIZE?)`,
    );
  }
  pool.close();
  fs.rmSync(dir, { recursive: true, force: true });
}

main();
