'use strict';
// Holds every thread of libuv's pool in a blocking read of a FIFO, so that
// requests submitted meanwhile only queue up: the loop thread's cost of a
// submit is then measured without the pool threads contending for the
// queue's lock. release() writes one byte per held thread.
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

// libuv's default, and its own bounds.
function poolSize() {
  const asked = Number.parseInt(process.env.UV_THREADPOOL_SIZE ?? '', 10);
  return Number.isFinite(asked) && asked > 0 ? Math.min(asked, 1024) : 4;
}

class PoolHold {
  constructor(dir) {
    const fifo = path.join(dir, 'hold.fifo');
    childProcess.execFileSync('mkfifo', [fifo]);
    // Read-write, so that opening does not wait for a writer.
    this.fd = fs.openSync(fifo, 'r+');
    fs.unlinkSync(fifo);
    this.threads = poolSize();
  }

  // Resolves once every held thread has been released.
  hold() {
    let left = this.threads;
    return new Promise((resolve) => {
      for (let i = 0; i < this.threads; i++) {
        fs.read(this.fd, Buffer.alloc(1), 0, 1, null, () => {
          if (--left === 0) resolve();
        });
      }
    });
  }

  release() {
    fs.writeSync(this.fd, Buffer.alloc(this.threads));
  }

  close() {
    fs.closeSync(this.fd);
  }
}

module.exports = { PoolHold, poolSize };
