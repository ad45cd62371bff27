'use strict';
// Environments that end with previews still queued, for test/leak/run to
// watch under valgrind. Only one environment of a process loads the module,
// so each ending is a process of its own.
//
//   node test/leak/endings.js terminate     a worker terminated by the main thread
//   node test/leak/endings.js worker-exit   a worker that calls process.exit(3)
//   node test/leak/endings.js main-exit     the main thread's process.exit(7)
const fs = require('node:fs');
const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const builds = require('../support/builds');
const { encodeJpeg } = require('../support/jpeg');
const { report, tempDir } = require('../support/runs');

const QUEUED = 50;

function queue(dir, name) {
  const { generate_preview } = builds.morvex;
  const source = path.join(dir, 'photo.jpg');
  for (let i = 0; i < QUEUED; i++) {
    generate_preview(source, path.join(dir, `${name}-${i}.png`), () => {});
  }
}

if (!isMainThread) {
  queue(workerData.dir, workerData.ending);
  parentPort.postMessage('queued');
  if (workerData.ending === 'worker-exit') process.exit(3);
  setInterval(() => {}, 1000);
} else {
  const ending = process.argv[2];
  const dir = tempDir('endings');
  fs.writeFileSync(
    path.join(dir, 'photo.jpg'),
    encodeJpeg(600, 400, (x, y) => [x & 255, y & 255, 90]),
  );
  if (ending === 'main-exit') {
    queue(dir, ending);
    process.exit(7);
  }
  const worker = new Worker(__filename, { workerData: { dir, ending } });
  worker.on('message', () => {
    if (ending === 'terminate') worker.terminate();
  });
  worker.on('exit', (code) => {
    fs.rmSync(dir, { recursive: true, force: true });
    const expected = ending === 'terminate' ? 1 : 3;
    report(`endings ${ending}`, code === expected ? [] : [`the worker exited with ${code}`]);
  });
}
