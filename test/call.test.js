'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const async_hooks = require('node:async_hooks');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  morvex,
  standin,
  preview,
  callNames,
  standinFile,
  failingAllocFile,
} = require('./support/builds');
const { testPixels } = require('./support/pixels');
const { writePng } = require('./support/png');
const { tempDir } = require('./support/runs');

const { generate_preview } = morvex;
const noop = () => {};

function settle() {
  return new Promise((resolve) => setTimeout(resolve, 50));
}

test('the module object has generate_preview as its only own property', () => {
  assert.deepEqual(Object.getOwnPropertyNames(morvex), ['generate_preview']);
  assert.equal(typeof generate_preview, 'function');
});

test('wrong calls throw their fixed message and queue nothing', async () => {
  const count = 'Wrong number of arguments';
  const type = 'Wrong argmuent type';
  let called = false;
  const callback = () => {
    called = true;
  };
  const cases = [
    ['no argument', [], count],
    ['one argument', ['a.jpg'], count],
    ['two arguments', ['a.jpg', 'b.png'], count],
    ['two wrong arguments: the count is tested first', [1, 2], count],
    ['a number as source', [1, 'b.png', callback], type],
    ['a number as destination', ['a.jpg', 2, callback], type],
    ['undefined as source', [undefined, 'b.png', callback], type],
    ['a symbol as source', [Symbol('a'), 'b.png', callback], type],
    ['a String object as source', [new String('a.jpg'), 'b.png', callback], type],
    ['a String object as destination', ['a.jpg', new String('b.png'), callback], type],
    ['null as callback', ['a.jpg', 'b.png', null], type],
    ['a plain object as callback', ['a.jpg', 'b.png', {}], type],
    ['a string as callback', ['a.jpg', 'b.png', 'callback'], type],
  ];
  standin.reset();
  for (const [name, args, message] of cases) {
    assert.throws(
      () => generate_preview(...args),
      (error) => error instanceof Error && error.message === message,
      name,
    );
  }
  await settle();
  assert.equal(called, false);
  assert.deepEqual(callNames(), []);
});

test('an accepted call returns undefined before its callback runs, which runs once', async () => {
  let calls = 0;
  let receiver;
  let argumentsSeen;
  const done = new Promise((resolve) => {
    const result = generate_preview('/nonexistent/a.jpg', '/tmp/b.png', function (...args) {
      calls++;
      receiver = this;
      argumentsSeen = args;
      setTimeout(resolve, 50);
    });
    assert.equal(result, undefined);
    assert.equal(calls, 0);
  });
  await done;
  assert.equal(calls, 1);
  assert.equal(receiver, globalThis);
  assert.deepEqual(argumentsSeen, [false]);
});

test('extra arguments are ignored and empty paths are accepted', async () => {
  assert.equal(
    await new Promise((resolve) => generate_preview('', '', resolve, 'extra', 42)),
    false,
  );
});

test('the callback runs inside its own async context, entered and left around it', async () => {
  const contexts = new Map();
  const destroyed = new Set();
  const hook = async_hooks
    .createHook({
      init(asyncId, type, triggerAsyncId, resource) {
        if (type === 'nan:makeCallback') contexts.set(asyncId, { resource });
      },
      destroy(asyncId) {
        destroyed.add(asyncId);
      },
    })
    .enable();
  let insideId;
  await new Promise((resolve) =>
    generate_preview('/nonexistent/a.jpg', '/tmp/b.png', () => {
      insideId = async_hooks.executionAsyncId();
      resolve();
    }),
  );
  await new Promise((resolve) => setImmediate(resolve));
  hook.disable();
  assert.equal(contexts.size, 1);
  const [[id, { resource }]] = contexts;
  assert.equal(insideId, id);
  assert.deepEqual(Object.getOwnPropertyNames(resource), []);
  assert.ok(destroyed.has(id), 'the async context is destroyed after the call');
});

test('a throwing callback reaches uncaughtException and writes nothing to stderr', () => {
  const script = `
    const { generate_preview } = require(${JSON.stringify(require.resolve('..'))});
    process.on('uncaughtException', (error) => {
      process.stdout.write('caught ' + error.message + '\\n');
      generate_preview('/nonexistent/c.jpg', '/tmp/d.png', (ok) => process.stdout.write('again ' + ok + '\\n'));
    });
    generate_preview('/nonexistent/a.jpg', '/tmp/b.png', () => { throw new Error('boom'); });
  `;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(run.stderr, '');
  assert.equal(run.stdout, 'caught boom\nagain false\n');
  assert.equal(run.status, 0);
});

test('one callback shared by many calls is called once per call with its own result', async () => {
  const dir = tempDir();
  const source = writePng(path.join(dir, 'shared.png'), testPixels(8, 6));
  const results = [];
  await new Promise((resolve) => {
    const callback = (ok) => {
      results.push(ok);
      if (results.length === 20) resolve();
    };
    for (let i = 0; i < 20; i++) {
      const from = i % 2 === 0 ? source : path.join(dir, `missing-${i}.png`);
      generate_preview(from, path.join(dir, `out-${i}.png`), callback);
    }
  });
  assert.equal(results.filter((ok) => ok === true).length, 10);
  assert.equal(results.filter((ok) => ok === false).length, 10);
  for (let i = 0; i < 20; i++) {
    assert.equal(fs.existsSync(path.join(dir, `out-${i}.png`)), i % 2 === 0, `out-${i}.png`);
  }
});

test('paths reach the platform whole, surrogate pairs included', async () => {
  const dir = tempDir();
  const source = writePng(path.join(dir, 'snow ☃ and 😀 faces.png'), testPixels(4, 4));
  const destination = path.join(dir, '𝄞 preview.png');
  standin.reset();
  assert.equal(await preview(source, destination), true);
  const parse = standin.calls().find((entry) => entry.call === 'SHCreateItemFromParsingName');
  const save = standin.calls().find((entry) => entry.call === 'GdipSaveImageToFile');
  assert.equal(parse.args[0], source);
  assert.equal(save.args[1], destination);
  assert.ok(fs.existsSync(destination));
});

test('a path holding U+0000 is refused through the callback, with no platform call', async () => {
  const dir = tempDir();
  const source = writePng(path.join(dir, 'real.png'), testPixels(4, 4));
  const cases = [
    ['in the source', `${source}\0.txt`, path.join(dir, 'out-a.png')],
    ['in the destination', source, `${path.join(dir, 'out-b.png')}\0.txt`],
    ['alone', '\0', '\0'],
  ];
  for (const [name, from, to] of cases) {
    standin.reset();
    assert.equal(await preview(from, to), false, name);
    assert.deepEqual(callNames(), [], name);
  }
  assert.deepEqual(fs.readdirSync(dir), ['real.png']);
});

test('exhausted memory while a call is made throws an Error and keeps nothing', () => {
  const long = 99999; // a path buffer of 200000 bytes
  const script = `
    const { generate_preview } = require(${JSON.stringify(require.resolve('..'))});
    const standin = require(${JSON.stringify(standinFile)});
    const long = 'x'.repeat(${long});
    const cases = [
      ['request', 184, 'a.jpg', 'b.png'],
      ['source buffer', 200000, long, 'b.png'],
      ['destination buffer, after the source buffer', 200000, 'a.jpg', long],
    ];
    for (const [name, size, source, destination] of cases) {
      standin.failAllocation(size, false);
      try {
        generate_preview(source, destination, () => process.stdout.write('called\\n'));
        process.stdout.write(name + ': accepted\\n');
      } catch (error) {
        process.stdout.write(name + ': ' + error.constructor.name + ': ' + error.message + '\\n');
      }
    }
  `;
  const run = spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8',
    env: { ...process.env, LD_PRELOAD: failingAllocFile },
  });
  assert.equal(run.stderr, '');
  const message = 'Error: Out of memory: the preview was not queued';
  assert.equal(
    run.stdout,
    [
      `request: ${message}`,
      `source buffer: ${message}`,
      `destination buffer, after the source buffer: ${message}`,
      '',
    ].join('\n'),
  );
});
