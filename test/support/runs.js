'use strict';
// What a run needs around its calls: scratch folders, child processes with
// a time limit, a pool of parallel jobs, the core count, and the verdict of
// a stress run (STRESS_SHORT=1 asks for its short form).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const short = process.env.STRESS_SHORT === '1';

function tempDir(name = 'test') {
  return fs.mkdtempSync(path.join(os.tmpdir(), `morvex-${name}-`));
}

// Runs a child to its end or to `timeoutMs`, then kills it; resolves with
// its status, signal, output and whether it timed out.
function runChild(command, args, { env, timeoutMs, input, cwd } = {}) {
  return new Promise((resolve) => {
    const child = spawn(command, args, {
      env: { ...process.env, ...env },
      cwd,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    const stdout = [];
    const stderr = [];
    let timedOut = false;
    const timer = timeoutMs
      ? setTimeout(() => {
          timedOut = true;
          child.kill('SIGKILL');
        }, timeoutMs)
      : null;
    child.stdout.on('data', (data) => stdout.push(data));
    child.stderr.on('data', (data) => stderr.push(data));
    child.stdin.on('error', () => {});
    child.stdin.end(input);
    child.on('close', (status, signal) => {
      if (timer) clearTimeout(timer);
      resolve({
        status,
        signal,
        timedOut,
        stdout: Buffer.concat(stdout).toString(),
        stderr: Buffer.concat(stderr).toString(),
      });
    });
  });
}

// At most `parallel` jobs at once; results in job order.
async function pool(jobs, parallel, run) {
  const results = new Array(jobs.length);
  let next = 0;
  const worker = async () => {
    while (next < jobs.length) {
      const index = next++;
      results[index] = await run(jobs[index], index);
    }
  };
  await Promise.all(Array.from({ length: Math.min(parallel, jobs.length) }, worker));
  return results;
}

function cores() {
  return typeof os.availableParallelism === 'function'
    ? os.availableParallelism()
    : os.cpus().length;
}

// A run's verdict: prints the faults and sets the exit code.
function report(name, faults, passed = 'no fault found') {
  if (faults.length === 0) {
    console.log(`${name}: ${passed}`);
    return;
  }
  for (const fault of faults.slice(0, 40)) console.error(`${name}: FAULT: ${fault}`);
  if (faults.length > 40) console.error(`${name}: ... and ${faults.length - 40} more faults`);
  process.exitCode = 1;
}

module.exports = { short, tempDir, runChild, pool, cores, report };
