'use strict';
// Runs every benchmark in turn, each in its own process:
//   node bench/all.js [--quick]
const childProcess = require('node:child_process');
const path = require('node:path');

const benchmarks = ['submit', 'roundtrip', 'throughput', 'sharp', 'memory'];
const extra = process.argv.slice(2);
for (const name of benchmarks) {
  const { status } = childProcess.spawnSync(
    process.execPath,
    [path.join(__dirname, `${name}.js`), ...extra],
    {
      stdio: 'inherit',
    },
  );
  if (status !== 0) {
    console.error(`bench/${name}.js exited with ${status}`);
    process.exit(1);
  }
  console.log();
}
