'use strict';
// Arguments of every JavaScript kind: each call must throw an Error with one
// of the two fixed messages, or be accepted (return undefined) and have its
// callback run once with a boolean, never crash the process. Objects given
// as paths must be refused without running any of their getters, traps or
// conversions. Runs in a child, so that a crash is named by its case.
//
//   node test/stress/arguments.js
const fs = require('node:fs');
const path = require('node:path');
const builds = require('../support/builds');
const { solidPng } = require('../support/png');
const { report, runChild, tempDir } = require('../support/runs');

const COUNT = 'Wrong number of arguments';
const TYPE = 'Wrong argmuent type';
const CALLBACK_TIMEOUT_MS = 60000;

function cases(dir) {
  const png = path.join(dir, 'real.png');
  fs.writeFileSync(png, solidPng(5, 4, [1, 2, 3]));
  // A file whose name holds a lone surrogate, made by fs: the same string
  // names the same file.
  const lone = `${path.join(dir, 'lone-')}\uD83D.png`;
  fs.writeFileSync(lone, solidPng(3, 3, [9, 9, 9]));
  const out = (name) => path.join(dir, `out-${name}.png`);

  let touched = 0;
  const touch = () => {
    touched++;
    return 'x';
  };
  const trap = () => {
    touched++;
    throw new Error('a trap ran');
  };
  const traps = Object.fromEntries(
    [
      'get',
      'has',
      'ownKeys',
      'getOwnPropertyDescriptor',
      'getPrototypeOf',
      'defineProperty',
      'apply',
      'construct',
    ].map((name) => [name, trap]),
  );
  const revoked = Proxy.revocable({}, {});
  revoked.revoke();
  const revokedFunction = Proxy.revocable(() => {}, {});
  revokedFunction.revoke();
  const withGetters = Object.defineProperties(
    {},
    Object.fromEntries(
      ['toString', 'valueOf', Symbol.toPrimitive, 'length', '0'].map((key) => [
        key,
        { get: touch },
      ]),
    ),
  );
  const stringObject = new String(png);
  Object.defineProperty(stringObject, 'toString', { get: touch });

  const nonStrings = [
    ['undefined', undefined],
    ['null', null],
    ['true', true],
    ['0', 0],
    ['-0', -0],
    ['NaN', NaN],
    ['1.5', 1.5],
    ['a BigInt', 10n],
    ['a huge BigInt', 2n ** 4096n],
    ['a symbol', Symbol('a.png')],
    ['a well-known symbol', Symbol.iterator],
    ['a plain object', {}],
    ['an array', [png]],
    ['a String object', stringObject],
    ['a Symbol object', Object(Symbol('s'))],
    ['a BigInt object', Object(1n)],
    ['a function', () => png],
    ['a class', class {}],
    ['a Buffer', Buffer.from(png)],
    ['a Uint16Array', new Uint16Array(4)],
    ['a Date', new Date(0)],
    ['a RegExp', /a.png/],
    ['a Promise', Promise.resolve(png)],
    ['an object with getters', withGetters],
    ['a proxy with throwing traps', new Proxy({}, traps)],
    ['a proxy of a String object', new Proxy(new String(png), traps)],
    ['a revoked proxy', revoked.proxy],
    ['globalThis', globalThis],
  ];

  // [name, () => arguments or a call, expected: COUNT, TYPE, true, false, 'uncaught']
  const table = [
    ['no argument', () => [], COUNT],
    ['one argument', () => [png], COUNT],
    ['two arguments', () => [png, out('two')], COUNT],
    ['two holes', () => new Array(2), COUNT],
    ['three holes', () => new Array(3), TYPE],
  ];
  for (const [kind, value] of nonStrings) {
    table.push([`${kind} as source`, () => [value, out('type'), () => {}], TYPE]);
    table.push([`${kind} as destination`, () => [png, value, () => {}], TYPE]);
    if (typeof value !== 'function')
      table.push([`${kind} as callback`, () => [png, out('type'), value], TYPE]);
  }

  const megabyte = 1 << 20;
  const strings = [
    ['an empty source', '', out('empty'), false],
    ['a 1 MB source', 'a'.repeat(megabyte), out('long'), false],
    ['a 10 MB source', `${dir}/${'b'.repeat(10 * megabyte)}.png`, out('long'), false],
    ['a 10 MB two-byte source', '\u20ac'.repeat(5 * megabyte), out('long'), false],
    ['a 1 MB rope of path parts', `${'./'.repeat(megabyte / 2)}${png}`, out('rope'), false],
    ['a 10 MB destination', png, `${dir}/${'c'.repeat(10 * megabyte)}.png`, false],
    ['a 10 MB destination of folders', png, `${dir}/${'d/'.repeat(5 * megabyte)}x.png`, false],
    ['a lone high surrogate as source', '\uD800', out('lone'), false],
    ['a lone low surrogate as destination', png, `${out('lone')}\uDC00`, true],
    ['surrogates out of order', `${dir}/\uDC00\uD800.png`, out('lone'), false],
    ['a file named with a lone surrogate', lone, out('lone-source'), true],
    ['a sliced string', `${png}#####`.slice(0, png.length), out('sliced'), true],
    [
      'a string made by concatenation',
      path.dirname(png) + path.sep + 'real' + '.png',
      out('cons'),
      true,
    ],
  ];
  for (const [name, source, destination, expected] of strings) {
    table.push([name, () => [source, destination], expected]);
  }

  // Callables: each is accepted, and called with the boolean.
  table.push(
    ['a plain function as callback', () => [png, out('plain')], true],
    [
      'an async function as callback',
      () => [png, out('async')],
      true,
      (seen) => async (saved) => seen(saved),
    ],
    [
      'a bound function as callback',
      () => [png, out('bound')],
      true,
      (seen) =>
        function (saved) {
          seen(saved, this);
        }.bind({ bound: true }),
    ],
    [
      'a proxy of a function as callback',
      () => [png, out('proxy')],
      true,
      (seen) => new Proxy(() => {}, { apply: (target, self, args) => seen(...args) }),
    ],
    [
      'a function with counting getters as callback',
      () => [png, out('getters')],
      true,
      (seen) =>
        Object.defineProperties((saved) => seen(saved), {
          call: { get: touch },
          apply: { get: touch },
        }),
    ],
    ['a class as callback', () => [png, out('class')], 'uncaught', () => class {}],
    [
      'a revoked proxy of a function as callback',
      () => [png, out('revoked')],
      'uncaught',
      () => revokedFunction.proxy,
    ],
    [
      'extra arguments of every kind',
      () => [png, out('extra'), null, ...nonStrings.map(([, v]) => v)],
      true,
    ],
  );
  return { table, touched: () => touched };
}

// ---- The child -------------------------------------------------------------

async function child() {
  const { morvex } = builds;
  const dir = tempDir('arguments');
  const { table, touched } = cases(dir);
  const faults = [];
  let uncaught = null;
  process.on('uncaughtException', (error) => {
    if (uncaught) uncaught(error);
    else faults.push(`uncaught ${error}`);
  });
  for (const [name, build, expected, makeCallback] of table) {
    fs.writeSync(1, `start ${name}\n`);
    const args = build();
    let calls = 0;
    let answer;
    const finished = new Promise((resolve) => {
      const seen = (saved) => {
        calls++;
        answer = saved;
        setTimeout(resolve, 20);
      };
      const callback = makeCallback ? makeCallback(seen) : seen;
      if (typeof expected === 'boolean' && args.length === 2) args.push(callback);
      else if (typeof expected === 'boolean' || expected === 'uncaught')
        args.splice(2, 1, callback);
      uncaught =
        expected === 'uncaught'
          ? (error) => {
              answer = error;
              resolve();
            }
          : null;
      if (typeof expected !== 'boolean' && expected !== 'uncaught') resolve();
    });
    let returned;
    let thrown;
    try {
      returned = morvex.generate_preview(...args);
    } catch (error) {
      thrown = error;
    }
    if (expected === COUNT || expected === TYPE) {
      if (!(thrown instanceof Error) || thrown.message !== expected)
        faults.push(`${name}: threw ${thrown}`);
      continue;
    }
    if (thrown) {
      faults.push(`${name}: threw ${thrown}`);
      continue;
    }
    if (returned !== undefined) faults.push(`${name}: returned ${returned}`);
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(resolve, CALLBACK_TIMEOUT_MS, 'timeout');
    });
    const outcome = await Promise.race([finished, late]);
    clearTimeout(timer);
    if (outcome === 'timeout') {
      faults.push(`${name}: no callback in ${CALLBACK_TIMEOUT_MS} ms`);
    } else if (expected === 'uncaught') {
      if (!(answer instanceof TypeError)) faults.push(`${name}: ${answer} instead of a TypeError`);
    } else if (calls !== 1 || answer !== expected) {
      faults.push(`${name}: callback ran ${calls} times, with ${answer}`);
    }
  }
  if (touched() !== 0) faults.push(`getters or traps of the arguments ran ${touched()} times`);
  const left = fs.readdirSync(dir).filter((name) => name.startsWith('.png-'));
  if (left.length > 0) faults.push(`temporary files left: ${left}`);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.writeSync(1, `faults ${JSON.stringify(faults)}\ncases ${table.length}\n`);
}

async function main() {
  const run = await runChild(process.execPath, [__filename, '--child'], {
    timeoutMs: 10 * 60 * 1000,
  });
  const lines = run.stdout.split('\n');
  const last = (word) =>
    lines
      .filter((line) => line.startsWith(`${word} `))
      .pop()
      ?.slice(word.length + 1);
  const faults = [];
  if (last('faults') === undefined) {
    const how = run.timedOut ? 'hung' : `ended (${run.signal || run.status})`;
    faults.push(`the child ${how} during "${last('start')}"\n${run.stderr.slice(0, 2000)}`);
  } else {
    faults.push(...JSON.parse(last('faults')));
    console.log(`arguments: ${last('cases')} kinds of call`);
  }
  report('arguments', faults);
}

if (process.argv[2] === '--child') child();
else main();
