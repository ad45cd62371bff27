'use strict';
// The module in a worker that loads it first, and environments that end
// while previews are still queued. Each case runs in a process of its own:
// only the first environment of a process can load the module.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { writeJpeg } = require('./support/jpeg');
const { testPixels } = require('./support/pixels');
const { tempDir } = require('./support/runs');

const POOL = 2;
const QUEUED = 200;
const dir = tempDir();
const photo = writeJpeg(path.join(dir, 'photo.jpg'), testPixels(2000, 1500));

// The worker's part: load the module, queue `count` previews of the photo,
// tell the main thread, then do what the case asks.
const workerBody = (count, then) => `
  const { parentPort, threadId } = require('node:worker_threads');
  const { generate_preview } = require(${JSON.stringify(require.resolve('..'))});
  const [photo, outputs] = ${JSON.stringify([photo, dir])}.map(String);
  for (let i = 0; i < ${count}; i++) {
    generate_preview(photo, outputs + '/' + process.argv[2] + '-' + i + '.png', (saved) =>
      parentPort.postMessage({ saved, threadId: require('node:worker_threads').threadId }));
  }
  parentPort.postMessage({ queued: ${count}, threadId });
  ${then}
`;

// The main thread's part: run the worker, print what it said, then show that
// the main thread still runs after the worker has gone.
const mainWithWorker = (count, then, onQueued = '') => `
  const { Worker } = require('node:worker_threads');
  const worker = new Worker(${JSON.stringify(workerBody(count, then))}, { eval: true, argv: [process.argv[1]] });
  worker.on('message', (message) => {
    if (message.queued) { ${onQueued} }
    console.log(JSON.stringify(message));
  });
  worker.on('error', (error) => console.log('error ' + error.message));
  worker.on('exit', (code) => {
    console.log('worker exit ' + code);
    setTimeout(() => console.log('main thread still running'), 20);
  });
`;

// What the main thread prints of a worker that queued its calls and is gone
// with `code`: the main thread goes on.
const gone = (code) => (lines) => {
  assert.equal(JSON.parse(lines[0]).queued, QUEUED);
  assert.deepEqual(lines.slice(-2), [`worker exit ${code}`, 'main thread still running']);
};

const cases = [
  {
    name: 'a worker that loads the module first gets its preview on its own thread',
    script: mainWithWorker(1, ''),
    expect: (lines) => {
      const [queued, done] = lines.slice(0, 2).map(JSON.parse);
      assert.ok(queued.threadId > 0);
      assert.deepEqual(done, { saved: true, threadId: queued.threadId });
      assert.deepEqual(lines.slice(2), ['worker exit 0', 'main thread still running']);
    },
    status: 0,
    written: [1, 1],
  },
  {
    name: 'a worker terminated with calls queued leaves the main thread running',
    script: mainWithWorker(QUEUED, 'setInterval(() => {}, 1000);', 'worker.terminate();'),
    expect: gone(1),
    status: 0,
    written: [0, 2 * POOL],
  },
  {
    name: 'a worker that calls process.exit() with calls queued leaves the main thread running',
    script: mainWithWorker(QUEUED, 'process.exit(3);'),
    expect: gone(3),
    status: 0,
    written: [0, 2 * POOL],
  },
  {
    name: 'process.exit(7) on the main thread with calls queued ends it at once with code 7',
    script: `
      const { generate_preview } = require(${JSON.stringify(require.resolve('..'))});
      for (let i = 0; i < ${QUEUED}; i++) {
        generate_preview(${JSON.stringify(photo)}, ${JSON.stringify(dir)} + '/' + process.argv[1] + '-' + i + '.png',
          () => console.log('callback'));
      }
      process.exit(7);
    `,
    expect: (lines) => assert.deepEqual(lines, []),
    status: 7,
    written: [0, 2 * POOL],
  },
];

cases.forEach(({ name, script, expect, status, written: [least, most] }, index) => {
  test(name, () => {
    const run = spawnSync(process.execPath, ['-e', script, `case${index}`], {
      encoding: 'utf8',
      env: { ...process.env, UV_THREADPOOL_SIZE: String(POOL) },
    });
    assert.equal(run.stderr, '');
    assert.equal(run.signal, null);
    assert.equal(run.status, status);
    expect(run.stdout.trim().split('\n').filter(Boolean));
    // Queued previews are cancelled: only those already running are made.
    const made = fs.readdirSync(dir).filter((file) => file.startsWith(`case${index}-`)).length;
    assert.ok(made >= least && made <= most, `${made} previews written`);
  });
});
