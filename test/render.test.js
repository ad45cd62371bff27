'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { NOTHING_LIVE, standin, preview, callNames, failingAllocFile } = require('./support/builds');
const { meanDifference } = require('./support/compare');
const { writeJpeg } = require('./support/jpeg');
const { testPixels } = require('./support/pixels');
const { readPng, writePng } = require('./support/png');
const { tempDir } = require('./support/runs');

const dir = tempDir();
const photo = writeJpeg(path.join(dir, 'photo.jpg'), testPixels(2000, 1500));
const picture = writePng(path.join(dir, 'picture.png'), testPixels(300, 200));
const text = path.join(dir, 'notes.txt');
fs.writeFileSync(text, 'no thumbnail here\n');

const IID_IShellItemImageFactory = '{BCC18B79-BA16-442F-80C4-8A59C30C463B}';
const PNG_ENCODER = '{557CF406-1A04-11D3-9A73-0000F81EF32E}';
const RPC_E_CHANGED_MODE = 0x80010106 | 0;
const windowsEncoders = ['image/bmp', 'image/jpeg', 'image/gif', 'image/tiff', 'image/png'].map(
  (mime, i) => ({ mime, clsid: [0x557cf400, 0x557cf401, 0x557cf402, 0x557cf405, 0x557cf406][i] }),
);

const opened = ['CoInitializeEx', 'SHCreateItemFromParsingName', 'GetImage'];
const gdiplusOpened = [...opened, 'GdiplusStartup', 'GdipCreateBitmapFromHBITMAP'];
const lookup = ['GdipGetImageEncodersSize', 'GdipGetImageEncoders'];
const closed = ['GdipDisposeImage', 'DeleteObject', 'Release', 'GdiplusShutdown'];

function out(name) {
  return path.join(dir, name);
}

function assertNothingLive(name) {
  assert.deepEqual(standin.live(), NOTHING_LIVE, name);
}

test('every exit gives back what it acquired, in order, exactly once', async () => {
  const exits = [
    [
      'COM apartment refused',
      () => standin.failNext('CoInitializeEx', RPC_E_CHANGED_MODE),
      photo,
      out('a.png'),
      false,
      ['CoInitializeEx'],
    ],
    [
      'source the Shell cannot parse',
      null,
      path.join(dir, 'missing.jpg'),
      out('b.png'),
      false,
      ['CoInitializeEx', 'SHCreateItemFromParsingName'],
    ],
    ['item without a thumbnail', null, text, out('c.png'), false, [...opened, 'Release']],
    [
      'GDI+ does not start',
      () => standin.failNext('GdiplusStartup', 17),
      photo,
      out('d.png'),
      false,
      [...opened, 'GdiplusStartup', 'DeleteObject', 'Release'],
    ],
    [
      'no PNG encoder installed',
      () => standin.setEncoders(windowsEncoders.slice(0, 4)),
      photo,
      out('e.png'),
      false,
      [...gdiplusOpened, ...lookup, ...closed],
    ],
    [
      'destination folder missing',
      null,
      photo,
      path.join(dir, 'no', 'f.png'),
      false,
      [...gdiplusOpened, ...lookup, 'GdipSaveImageToFile', ...closed],
    ],
    [
      'empty destination',
      null,
      photo,
      '',
      false,
      [...gdiplusOpened, ...lookup, 'GdipSaveImageToFile', ...closed],
    ],
    [
      'bitmap not wrapped: the save fails',
      () => standin.failNext('GdipCreateBitmapFromHBITMAP', 2),
      photo,
      out('g.png'),
      false,
      [...gdiplusOpened, ...lookup, 'GdipSaveImageToFile', ...closed],
    ],
    [
      'saved',
      null,
      photo,
      out('h.png'),
      true,
      [...gdiplusOpened, ...lookup, 'GdipSaveImageToFile', ...closed],
    ],
  ];
  for (const [name, arrange, source, destination, expected, calls] of exits) {
    standin.reset();
    if (arrange) arrange();
    assert.equal(await preview(source, destination), expected, name);
    assert.deepEqual(callNames(), calls, name);
    assert.equal(destination !== '' && fs.existsSync(destination), expected, name);
    assertNothingLive(name);
  }
});

test('each call hands the platform the arguments it asks with and the handles it was given', async () => {
  standin.reset();
  assert.equal(await preview(photo, out('args.png')), true);
  const calls = Object.fromEntries(standin.calls().map((entry) => [entry.call, entry]));
  const { CoInitializeEx, SHCreateItemFromParsingName, GetImage, GdiplusStartup } = calls;
  assert.deepEqual(CoInitializeEx.args, ['null', '6']);
  assert.deepEqual(SHCreateItemFromParsingName.args, [photo, 'null', IID_IShellItemImageFactory]);
  assert.deepEqual(GetImage.args, [SHCreateItemFromParsingName.out, '1024x1024', '9']);
  assert.deepEqual(GdiplusStartup.args, ['1', 'null', '0', '0', 'null']);
  const image = calls.GdipCreateBitmapFromHBITMAP;
  assert.deepEqual(image.args, [GetImage.out, 'null']);
  assert.deepEqual(calls.GdipSaveImageToFile.args, [
    image.out,
    out('args.png'),
    PNG_ENCODER,
    'null',
  ]);
  assert.deepEqual(calls.GdipDisposeImage.args, [image.out]);
  assert.deepEqual(calls.DeleteObject.args, [GetImage.out]);
  assert.deepEqual(calls.Release.args, [SHCreateItemFromParsingName.out]);
  assert.deepEqual(calls.GdiplusShutdown.args, [GdiplusStartup.out]);
});

test('the PNG encoder is found by its exact MIME type, first match winning', async () => {
  const save = () => standin.calls().find((entry) => entry.call === 'GdipSaveImageToFile');
  const clsid = (data1) => standin.encoderClsidText(data1);
  const lists = [
    ['the Windows list', null, 0, PNG_ENCODER],
    ['an empty list: nothing fetched', [], 0, null, ['GdipGetImageEncodersSize']],
    ['a list size with no entries', [], 16, null],
    ['a type that differs in case', [{ mime: 'image/PNG', clsid: 1 }], 0, null],
    ['a type that begins with the wanted one', [{ mime: 'image/png2', clsid: 1 }], 0, null],
    ['a type that only begins the wanted one', [{ mime: 'image/pn', clsid: 1 }], 0, null],
    ['a type with parameters', [{ mime: 'image/png; q=1', clsid: 1 }], 0, null],
    ['an empty type', [{ mime: '', clsid: 1 }], 0, null],
    [
      'two encoders of the type',
      [
        { mime: 'image/png', clsid: 7 },
        { mime: 'image/png', clsid: 8 },
      ],
      0,
      clsid(7),
    ],
    [
      'after other types',
      [
        { mime: 'image/pn', clsid: 1 },
        { mime: 'image/png', clsid: 9 },
      ],
      0,
      clsid(9),
    ],
  ];
  for (const [name, encoders, padding, expected, asked = lookup] of lists) {
    standin.reset();
    if (encoders) standin.setEncoders(encoders, padding);
    await preview(picture, out('lookup.png'));
    assert.deepEqual(
      callNames().filter((call) => call.startsWith('GdipGetImageEncoders')),
      asked,
      name,
    );
    assert.equal(save() ? save().args[2] : null, expected, name);
    assertNothingLive(name);
  }
  standin.reset();
  standin.failNext('GdipGetImageEncoders', 1);
  assert.equal(await preview(picture, out('lookup.png')), false);
  assert.equal(save(), undefined, 'a failed fetch of the list');
});

test('exhausted memory for the encoder list ends the call with false after the full clean-up', () => {
  // An unusual list size, so that the one allocation of that size fails.
  const script = `
    const h = require(${JSON.stringify(require.resolve('./support/builds'))});
    const encoders = [{ mime: 'image/png', clsid: 1 }];
    h.standin.setEncoders(encoders, 0);
    h.preview(${JSON.stringify(photo)}, ${JSON.stringify(out('sized.png'))}).then(() => {
      const sized = h.standin.calls().find((entry) => entry.call === 'GdipGetImageEncodersSize');
      const size = Number(sized.out.split(',')[1]) + 12345;
      h.standin.reset();
      h.standin.setEncoders(encoders, 12345);
      h.standin.failAllocation(size, true);
      return h.preview(${JSON.stringify(photo)}, ${JSON.stringify(out('oom.png'))});
    }).then((ok) => {
      process.stdout.write(JSON.stringify({ ok, calls: h.callNames(), live: h.standin.live() }));
    });
  `;
  const run = spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8',
    env: { ...process.env, LD_PRELOAD: failingAllocFile },
  });
  assert.equal(run.stderr, '');
  assert.deepEqual(JSON.parse(run.stdout), {
    ok: false,
    calls: [...gdiplusOpened, 'GdipGetImageEncodersSize', ...closed],
    live: NOTHING_LIVE,
  });
  assert.equal(fs.existsSync(out('oom.png')), false);
});

test('calls at once each shut down GDI+ with the token of their own start-up', async () => {
  standin.reset();
  const results = await Promise.all(
    Array.from({ length: 16 }, (_, i) => preview(i % 2 ? photo : picture, out(`at-once-${i}.png`))),
  );
  assert.deepEqual(results, Array(16).fill(true));
  const byThread = new Map();
  for (const entry of standin.calls()) {
    if (!byThread.has(entry.thread)) byThread.set(entry.thread, []);
    byThread.get(entry.thread).push(entry);
  }
  let shutdowns = 0;
  for (const calls of byThread.values()) {
    let token = null;
    for (const entry of calls) {
      if (entry.call === 'GdiplusStartup') token = entry.out;
      if (entry.call === 'GdiplusShutdown') {
        assert.equal(entry.args[0], token);
        token = null;
        shutdowns++;
      }
    }
  }
  assert.equal(shutdowns, 16);
  assertNothingLive('after the calls');
});

test('real images become PNG previews that fit the box and look like their source', async () => {
  const images = [
    ['a small PNG keeps its size', picture, testPixels(300, 200), [300, 200], 3],
    [
      'a wide PNG fits the width',
      writePng(out('wide.png'), testPixels(3000, 500)),
      testPixels(3000, 500),
      [1024, 171],
      4,
    ],
    ['a large JPEG is fitted to the box', photo, testPixels(2000, 1500), [1024, 768], 10],
    [
      'a small JPEG keeps its size',
      writeJpeg(out('small.jpg'), testPixels(64, 48)),
      testPixels(64, 48),
      [64, 48],
      10,
    ],
  ];
  for (const [name, source, pixels, size, tolerance] of images) {
    const destination = out(`real-${path.basename(source)}.png`);
    assert.equal(await preview(source, destination), true, name);
    const png = readPng(destination);
    assert.deepEqual([png.width, png.height], size, name);
    assert.ok(meanDifference(png, pixels) < tolerance, `${name}: ${meanDifference(png, pixels)}`);
  }
});

test('files without a usable thumbnail give false and write nothing', async () => {
  const png = fs.readFileSync(picture);
  const jpg = fs.readFileSync(photo);
  const bad = [
    ['random bytes named .png', Buffer.from('not a png at all, just text that pretends')],
    ['a truncated PNG', png.subarray(0, Math.floor(png.length / 2))],
    ['a PNG cut after its header', png.subarray(0, 40)],
    ['a truncated JPEG', jpg.subarray(0, Math.floor(jpg.length / 2)), '.jpg'],
    ['a JPEG named .png', jpg],
    [
      'a PNG with a damaged header',
      Buffer.concat([png.subarray(0, 16), Buffer.alloc(8, 0xff), png.subarray(24)]),
    ],
    ['an empty file', Buffer.alloc(0), '.jpg'],
  ];
  for (const [name, bytes, extension = '.png'] of bad) {
    const source = out(`bad-${name.replace(/\W+/g, '-')}${extension}`);
    fs.writeFileSync(source, bytes);
    const destination = `${source}.preview.png`;
    standin.reset();
    assert.equal(await preview(source, destination), false, name);
    assert.equal(fs.existsSync(destination), false, name);
    assertNothingLive(name);
  }
});
