'use strict';
// Proves that test/leak/run bites: builds copies of the sources, each with
// one fault put in on purpose (in a scratch folder; the work tree is never
// touched), runs the leak check on each and fails unless every one of them
// fails it with the expected finding.
//
//   node test/leak/mutants.js [CALLS]     200 calls a mutant by default
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pool, cores, report, runChild } = require('../support/runs');

const calls = process.argv[2] || '200';
const here = __dirname;
const buildCopy = path.join(here, '..', 'support', 'build-copy');

// [name, file, text to replace, replacement, what the check must print (all of)]
const mutants = [
  [
    'request record never deleted',
    'morvex.cc',
    '  delete request;\n',
    '\n',
    /definitely lost: [1-9][\d,]* bytes/,
  ],
  [
    'thumbnail bitmap never deleted',
    'morvex.cc',
    '{ DeleteObject(bitmap); }',
    '{ (void)bitmap; }',
    /stand-in resources still alive: .*"bitmaps":[1-9]/,
  ],
  [
    'path buffer one unit short',
    'morvex.cc',
    'new WCHAR[length + 1]',
    'new WCHAR[length]',
    /Invalid write of size 2/,
  ],
  [
    'libpng reader never destroyed',
    'platform/src/png.cc',
    '~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }',
    '~PngReader() {}',
    /definitely lost: [1-9][\d,]* bytes/,
  ],
  [
    'environment record never freed',
    'morvex.cc',
    'if (inFlight->cleanupFinished) {\n    delete inFlight;',
    'if (inFlight->cleanupFinished) {',
    /definitely lost: [1-9][\d,]* bytes/,
  ],
  [
    'image factory never freed',
    'platform/src/shell.cc',
    'if (left == 0) delete this;',
    '',
    [/"factories":[1-9]/, /definitely lost: [1-9][\d,]* bytes/],
  ],
];

function shellQuote(text) {
  return `'${text.replace(/'/g, "'\\''")}'`;
}

async function check([name, file, from, to, finding], index) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `morvex-mutant-${index}-`));
  const edit = `node -e ${shellQuote(`
    const fs = require('fs');
    const [file, from, to] = JSON.parse(process.argv[1]);
    const text = fs.readFileSync(file, 'utf8');
    if (!text.includes(from)) { console.error('mutant does not apply: ' + file); process.exit(3); }
    fs.writeFileSync(file, text.replace(from, to));
  `)} ${shellQuote(JSON.stringify([file, from, to]))}`;
  try {
    const build = await runChild('bash', [buildCopy, dir, edit], {
      env: { BUILD_JOBS: '2' },
    });
    if (build.status !== 0) return `${name}: the mutant did not build\n${build.stderr}`;
    const run = await runChild('bash', [path.join(here, 'run'), calls], {
      env: { MORVEX_BUILD_DIR: path.join(dir, 'build', 'Release') },
      timeoutMs: 10 * 60 * 1000,
    });
    const output = run.stdout + run.stderr;
    if (run.status === 0) return `${name}: MISSED, the leak check passed`;
    const findings = [].concat(finding);
    const absent = findings.filter((pattern) => !pattern.test(output));
    if (absent.length > 0)
      return `${name}: failed, but without ${absent}\n${output.slice(0, 4000)}`;
    const seen = findings.map((pattern) => output.match(pattern)[0]).join('; ');
    console.log(`mutants: caught: ${name} (${seen})`);
    return null;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function main() {
  const results = await pool(mutants, Math.max(1, Math.min(mutants.length, cores() >> 1)), check);
  report('mutants', results.filter(Boolean), `all ${mutants.length} mutants caught`);
}

main();
