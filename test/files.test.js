'use strict';
// What is on disk after a preview: sources that are not regular files have
// none, destinations are written only where a regular file may be, through
// symbolic links, with the modes a plain create or replace gives, and names
// are the ones Node's fs makes of the same JS strings.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { preview } = require('./support/builds');
const { testPixels } = require('./support/pixels');
const { writePng } = require('./support/png');
const { tempDir } = require('./support/runs');

const dir = tempDir();
const source = writePng(path.join(dir, 'source.png'), testPixels(40, 30));
let reference;

test.before(async () => {
  const file = path.join(dir, 'reference.png');
  assert.equal(await preview(source, file), true);
  reference = fs.readFileSync(file);
});

function kindOf(status) {
  if (status.isSymbolicLink()) return 'link';
  if (status.isFile()) return 'file';
  if (status.isDirectory()) return 'folder';
  if (status.isFIFO()) return 'fifo';
  if (status.isSocket()) return 'socket';
  return 'device';
}

function contentOf(bytes) {
  return bytes.equals(reference)
    ? 'the preview'
    : `sha256 ${crypto.createHash('sha256').update(bytes).digest('hex')}`;
}

// Every entry of a folder, hidden ones included, as { kind, mode, link,
// content, entries }, links not followed.
function listing(folder) {
  const entries = {};
  for (const name of fs.readdirSync(folder).sort()) {
    const file = path.join(folder, name);
    const status = fs.lstatSync(file);
    const entry = { kind: kindOf(status), mode: status.mode & 0o7777 };
    if (entry.kind === 'link') entry.link = fs.readlinkSync(file);
    if (entry.kind === 'file') entry.content = contentOf(fs.readFileSync(file));
    if (entry.kind === 'folder') entry.entries = listing(file);
    entries[name] = entry;
  }
  return entries;
}

function mkfifo(file) {
  execFileSync('mkfifo', [file]);
  return file;
}

function listen(file) {
  return new Promise((resolve) => {
    const server = net.createServer().listen(file, () => resolve(server));
  });
}

function writeFile(file, content, mode) {
  fs.writeFileSync(file, content);
  fs.chmodSync(file, mode);
  return file;
}

const OLD = 'the old content\n';
const written = (mode) => ({ kind: 'file', mode, content: 'the preview' });

test('destinations: written only where a regular file may be, leaving nothing else behind', async () => {
  const servers = [];
  // [name, make(folder) -> destination, saved, { changes: the entries that
  // change, all others staying as they were; umask; itself: the source is
  // the destination }]
  const destinations = [
    [
      'a new file: mode 0666 less the umask 022',
      (d) => path.join(d, 'new.png'),
      true,
      { changes: { 'new.png': written(0o644) }, umask: 0o022 },
    ],
    [
      'a new file under the umask 077',
      (d) => path.join(d, 'new.png'),
      true,
      { changes: { 'new.png': written(0o600) }, umask: 0o077 },
    ],
    [
      'a new file under the umask 0',
      (d) => path.join(d, 'new.png'),
      true,
      { changes: { 'new.png': written(0o666) }, umask: 0 },
    ],
    [
      'an existing file of mode 0640, larger than the preview: replaced whole, mode kept',
      (d) => writeFile(path.join(d, 'old.png'), Buffer.alloc(reference.length * 4, 'x'), 0o640),
      true,
      { changes: { 'old.png': written(0o640) } },
    ],
    [
      'an existing file of mode 0604 under the umask 077: mode kept',
      (d) => writeFile(path.join(d, 'old.png'), OLD, 0o604),
      true,
      { changes: { 'old.png': written(0o604) }, umask: 0o077 },
    ],
    [
      'a read-only file (0444), even for root',
      (d) => writeFile(path.join(d, 'locked.png'), OLD, 0o444),
      false,
    ],
    [
      'a symbolic link to a file: the target written, the link kept',
      (d) => {
        writeFile(path.join(d, 'target.png'), OLD, 0o600);
        fs.symlinkSync('target.png', path.join(d, 'link.png'));
        return path.join(d, 'link.png');
      },
      true,
      { changes: { 'target.png': written(0o600) } },
    ],
    [
      'a link to a link, absolute then relative',
      (d) => {
        fs.mkdirSync(path.join(d, 'sub'));
        writeFile(path.join(d, 'sub', 'target.png'), OLD, 0o600);
        fs.symlinkSync('target.png', path.join(d, 'sub', 'inner.png'));
        fs.symlinkSync(path.join(d, 'sub', 'inner.png'), path.join(d, 'outer.png'));
        return path.join(d, 'outer.png');
      },
      true,
      {
        changes: (before) => ({
          sub: { ...before.sub, entries: { ...before.sub.entries, 'target.png': written(0o600) } },
        }),
      },
    ],
    [
      'a dangling link: its target made',
      (d) => {
        fs.symlinkSync('made.png', path.join(d, 'dangling.png'));
        return path.join(d, 'dangling.png');
      },
      true,
      { changes: { 'made.png': written(0o640) }, umask: 0o027 },
    ],
    [
      'a link dangling into a missing folder',
      (d) => {
        fs.symlinkSync('missing/made.png', path.join(d, 'dangling.png'));
        return path.join(d, 'dangling.png');
      },
      false,
    ],
    [
      'a link to a read-only file',
      (d) => {
        writeFile(path.join(d, 'locked.png'), OLD, 0o444);
        fs.symlinkSync('locked.png', path.join(d, 'link.png'));
        return path.join(d, 'link.png');
      },
      false,
    ],
    [
      'a link to a folder',
      (d) => {
        fs.mkdirSync(path.join(d, 'folder'));
        fs.symlinkSync('folder', path.join(d, 'link.png'));
        return path.join(d, 'link.png');
      },
      false,
    ],
    [
      'a link to /dev/null',
      (d) => {
        fs.symlinkSync('/dev/null', path.join(d, 'null.png'));
        return path.join(d, 'null.png');
      },
      false,
    ],
    [
      'a folder, with a file in it',
      (d) => {
        fs.mkdirSync(path.join(d, 'folder.png'));
        writeFile(path.join(d, 'folder.png', 'inside.png'), OLD, 0o644);
        return path.join(d, 'folder.png');
      },
      false,
    ],
    ['a name ending in a slash', (d) => `${path.join(d, 'new.png')}/`, false],
    ['a FIFO', (d) => mkfifo(path.join(d, 'fifo.png')), false],
    [
      'a unix socket',
      async (d) => {
        servers.push(await listen(path.join(d, 'socket.png')));
        return path.join(d, 'socket.png');
      },
      false,
    ],
    [
      'the source itself: replaced by its preview',
      (d) => {
        fs.copyFileSync(source, path.join(d, 'self.png'));
        fs.chmodSync(path.join(d, 'self.png'), 0o640);
        return path.join(d, 'self.png');
      },
      true,
      { changes: { 'self.png': written(0o640) }, itself: true },
    ],
  ];
  const umask = process.umask();
  try {
    for (const [
      name,
      make,
      saved,
      { changes = {}, umask: mask = 0o022, itself = false } = {},
    ] of destinations) {
      const folder = fs.mkdtempSync(path.join(dir, 'destination-'));
      const destination = await make(folder);
      const before = listing(folder);
      process.umask(mask);
      assert.equal(await preview(itself ? destination : source, destination), saved, name);
      process.umask(umask);
      const expected = {
        ...before,
        ...(typeof changes === 'function' ? changes(before) : changes),
      };
      assert.deepEqual(listing(folder), expected, name);
    }
  } finally {
    process.umask(umask);
    for (const server of servers) server.close();
  }
});

test('a device as destination is refused and left as it was', async () => {
  const status = (file) => {
    const { mode, rdev, uid, gid } = fs.statSync(file);
    return { mode, rdev, uid, gid };
  };
  const before = status('/dev/null');
  assert.equal(await preview(source, '/dev/null'), false);
  assert.deepEqual(status('/dev/null'), before);
  assert.deepEqual(
    fs.readdirSync('/dev').filter((name) => name.startsWith('.png-')),
    [],
  );
});

test('a save that fails part way leaves the destination as it was and no file behind', () => {
  // A file size limit makes the write itself fail: noise does not compress,
  // so its preview is far over the limit.
  const folder = fs.mkdtempSync(path.join(dir, 'limit-'));
  const noise = crypto.randomBytes(600 * 600 * 4);
  const opaque = noise.map((value, i) => (i % 4 === 3 ? 255 : value));
  const big = writePng(path.join(dir, 'noise.png'), { width: 600, height: 600, data: opaque });
  writeFile(path.join(folder, 'existing.png'), OLD, 0o640);
  const before = listing(folder);
  const script = `
    process.on('SIGXFSZ', () => {});
    const h = require(${JSON.stringify(require.resolve('./support/builds'))});
    const path = require('node:path');
    const folder = ${JSON.stringify(folder)};
    (async () => {
      const results = [];
      for (const name of ['existing.png', 'new.png']) {
        results.push(await h.preview(${JSON.stringify(big)}, path.join(folder, name)));
      }
      process.stdout.write(JSON.stringify(results));
    })();
  `;
  // In 1 KiB blocks: room for the module's own loading, not for the preview.
  const run = spawnSync(
    'bash',
    ['-c', 'ulimit -f 256 && exec "$0" -e "$1"', process.execPath, script],
    { encoding: 'utf8' },
  );
  assert.equal(run.stderr, '');
  assert.deepEqual(JSON.parse(run.stdout), [false, false]);
  assert.deepEqual(listing(folder), before);
});

test('a source that is not a regular file has no preview, answered at once', () => {
  const folder = fs.mkdtempSync(path.join(dir, 'sources-'));
  mkfifo(path.join(folder, 'filled.png'));
  mkfifo(path.join(folder, 'lonely.png'));
  fs.symlinkSync('lonely.png', path.join(folder, 'link.png'));
  fs.mkdirSync(path.join(folder, 'folder.png'));
  const sources = [
    ['a FIFO with no writer', 'lonely.png'],
    // A writer that already holds a whole PNG: only the kind of file tells it apart.
    ['a FIFO holding a PNG', 'filled.png'],
    ['a link to a FIFO', 'link.png'],
    ['a folder named .png', 'folder.png'],
  ];
  // In a child with a time limit: a pool thread stuck opening a FIFO would
  // keep this process from ever ending.
  const script = `
    const fs = require('node:fs');
    const path = require('node:path');
    const h = require(${JSON.stringify(require.resolve('./support/builds'))});
    const folder = ${JSON.stringify(folder)};
    const writer = fs.openSync(path.join(folder, 'filled.png'), 'r+');
    fs.writeSync(writer, fs.readFileSync(${JSON.stringify(source)}));
    (async () => {
      const results = [];
      for (const name of ${JSON.stringify(sources.map(([, name]) => name))}) {
        results.push(await h.preview(path.join(folder, name), path.join(folder, name + '.preview.png')));
      }
      process.stdout.write(JSON.stringify(results));
      process.exit(0);
    })();
  `;
  const run = spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8',
    timeout: 20000,
    killSignal: 'SIGKILL',
  });
  assert.equal(run.signal, null, 'the previews answered');
  assert.equal(run.stderr, '');
  assert.deepEqual(
    Object.fromEntries(sources.map(([name], i) => [name, JSON.parse(run.stdout)[i]])),
    Object.fromEntries(sources.map(([name]) => [name, false])),
  );
  assert.deepEqual(fs.readdirSync(folder).sort(), [
    'filled.png',
    'folder.png',
    'link.png',
    'lonely.png',
  ]);
});

test('names with lone surrogates are the ones fs makes of the same strings', async () => {
  const folder = fs.mkdtempSync(path.join(dir, 'names-'));
  const png = fs.readFileSync(source);
  const names = [
    ['a lone high surrogate', 'a\uD800b'],
    ['a lone low surrogate', '\uDC00'],
    ['a pair the wrong way round', '\uDC00\uD83D'],
    ['a high surrogate before a proper pair', '\uD83D\uD83D\uDE00'],
  ];
  const expected = [];
  for (const [name, text] of names) {
    const from = path.join(folder, `in ${text}.png`);
    fs.writeFileSync(from, png);
    // The name ends the destination, so that a lone surrogate can be its last code unit.
    const to = path.join(folder, `out ${text}`);
    assert.equal(await preview(from, to), true, `${name}: as source`);
    assert.ok(fs.readFileSync(to).equals(reference), `${name}: as destination`);
    expected.push(from, to);
  }
  const onDisk = fs
    .readdirSync(folder, { encoding: 'buffer' })
    .map((name) => name.toString('hex'))
    .sort();
  assert.deepEqual(
    onDisk,
    expected.map((file) => Buffer.from(path.basename(file)).toString('hex')).sort(),
  );
  // Node writes each lone surrogate as U+FFFD.
  assert.ok(Buffer.from('a\uD800b').equals(Buffer.from([0x61, 0xef, 0xbf, 0xbd, 0x62])));
});
