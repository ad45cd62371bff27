'use strict';
// Where the builds are, and the built addons. build/Release, or the folder
// in MORVEX_BUILD_DIR for a copy built elsewhere (test/support/build-copy,
// as the mutant runs make); the test-only builds of test/support/binding.gyp
// sit at the same place under the same tree.
//
// morvex and standin are loaded on first use: loading standin_control.node
// turns the stand-in's call log on, which a benchmark, or a child that only
// needs the module, must not pay for.
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const release = process.env.MORVEX_BUILD_DIR || path.join(root, 'build', 'Release');
const testRelease = path.resolve(release, '..', '..', 'test', 'support', 'build', 'Release');
const morvexFile = path.join(release, 'morvex.node');
const standinFile = path.join(testRelease, 'standin_control.node');
// Preloaded (LD_PRELOAD) into a child to fail one chosen allocation.
const failingAllocFile = path.join(testRelease, 'failing_alloc.so');

// What the stand-in holds once every request has given its resources back.
const NOTHING_LIVE = { factories: 0, bitmaps: 0, images: 0, gdiplusStarts: 0 };

const morvex = () => require(morvexFile);
const standin = () => require(standinFile);

function preview(source, destination) {
  return new Promise((resolve) => morvex().generate_preview(source, destination, resolve));
}

// The names of the platform calls logged since the last reset.
function callNames() {
  return standin()
    .calls()
    .map((entry) => entry.call);
}

module.exports = {
  root,
  morvexFile,
  standinFile,
  failingAllocFile,
  NOTHING_LIVE,
  get morvex() {
    return morvex();
  },
  get standin() {
    return standin();
  },
  preview,
  callNames,
};
