'use strict';
// One pool thread, so that every request of this file runs on the same one.
process.env.UV_THREADPOOL_SIZE = '1';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { NOTHING_LIVE, standin, preview } = require('./support/builds');
const { testPixels } = require('./support/pixels');
const { writePng } = require('./support/png');
const { tempDir } = require('./support/runs');

const dir = tempDir();
const picture = writePng(path.join(dir, 'picture.png'), testPixels(40, 30));

function apartmentAnswer() {
  return standin.calls().find((entry) => entry.call === 'CoInitializeEx').result;
}

test('a later call on the same pool thread finds its apartment and goes on', async () => {
  const answers = [];
  for (const name of ['first.png', 'second.png', 'third.png']) {
    standin.reset();
    assert.equal(await preview(picture, path.join(dir, name)), true, name);
    answers.push(apartmentAnswer());
  }
  assert.deepEqual(answers, [0, 1, 1]);
});

test('a pool thread already in the multithreaded apartment fails the call at once', () => {
  const script = `
    const h = require(${JSON.stringify(require.resolve('./support/builds'))});
    h.standin.enterMultithreadedApartment((entered) => {
      h.standin.reset();
      h.preview(${JSON.stringify(picture)}, ${JSON.stringify(path.join(dir, 'mta.png'))}).then((ok) => {
        const calls = h.standin.calls().map((entry) => [entry.call, entry.result]);
        process.stdout.write(JSON.stringify({ entered, ok, calls, live: h.standin.live() }));
      });
    });
  `;
  const run = spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8',
    env: { ...process.env, UV_THREADPOOL_SIZE: '1' },
  });
  assert.equal(run.stderr, '');
  assert.deepEqual(JSON.parse(run.stdout), {
    entered: 0,
    ok: false,
    calls: [['CoInitializeEx', 0x80010106 | 0]],
    live: NOTHING_LIVE,
  });
});
