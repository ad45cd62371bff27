'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const path = require('node:path');
const { morvexFile: addon } = require('./support/builds');
const { tempDir } = require('./support/runs');

function buildHost(name, defines = []) {
  const host = path.join(tempDir(), name);
  execFileSync('cc', [
    ...defines,
    '-rdynamic',
    '-o',
    host,
    path.join(__dirname, 'support', 'host.c'),
    '-ldl',
  ]);
  return host;
}

test('the module file exports the registration slot alone, as data', () => {
  const symbols = execFileSync('nm', ['-D', '--defined-only', addon], { encoding: 'utf8' })
    .trim()
    .split('\n')
    .map((line) => line.split(/\s+/).slice(1));
  assert.deepEqual(symbols, [['D', '_register_morvex_']]);
});

test('loading the module file registers one record naming InitModule', () => {
  const record = JSON.parse(execFileSync(buildHost('host'), [addon], { encoding: 'utf8' }));
  const initModule = execFileSync('nm', ['-C', addon], { encoding: 'utf8' })
    .split('\n')
    .find((line) => /\bt \(anonymous namespace\)::InitModule\(/.test(line));
  assert.ok(initModule, 'InitModule is in the symbol table');
  assert.deepEqual(record, {
    registrations: 1,
    version: Number(process.versions.modules),
    flags: 0,
    dsoHandle: null,
    filename: record.filename,
    registerFunctionOffset: parseInt(initModule.split(' ')[0], 16),
    contextRegisterFunction: null,
    modname: 'morvex',
    priv: null,
    link: null,
  });
  assert.match(record.filename, /morvex\.cc$/);
});

test('a host without node_module_register cannot load the module file', () => {
  const run = spawnSync(buildHost('bare-host', ['-DNO_REGISTER']), [addon], { encoding: 'utf8' });
  assert.notEqual(run.status, 0);
  assert.equal(run.stdout, '');
  assert.match(run.stderr, /undefined symbol: node_module_register/);
});

test('only the first environment that loads the module can use it', () => {
  const script = `
    const { Worker } = require('node:worker_threads');
    require(${JSON.stringify(addon)});
    new Worker('require(' + ${JSON.stringify(JSON.stringify(addon))} + ')', { eval: true })
      .on('error', (error) => process.stdout.write(error.message));
  `;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.match(run.stdout, /Module did not self-register/);
});

test('the initialiser only assigns exports.generate_preview, and a refused store is no error', () => {
  const script = `
    const module = { exports: process.argv[1] === 'frozen' ? Object.freeze({}) : {} };
    process.dlopen(module, ${JSON.stringify(addon)});
    process.stdout.write(JSON.stringify([Object.keys(module), Object.getOwnPropertyNames(module.exports)]));
  `;
  // A process for each load: a second load in one environment registers nothing.
  const loads = ['plain', 'frozen'].map((exports) => {
    const run = spawnSync(process.execPath, ['-e', script, exports], { encoding: 'utf8' });
    assert.equal(run.stderr, '');
    assert.equal(run.status, 0);
    return JSON.parse(run.stdout);
  });
  assert.deepEqual(loads, [
    [['exports'], ['generate_preview']],
    [['exports'], []],
  ]);
});
