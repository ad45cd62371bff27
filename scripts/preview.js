#!/usr/bin/env node
// Makes one preview: node scripts/preview.js SOURCE DESTINATION
// Prints true when the PNG was saved, false otherwise (and exits 1).
'use strict';
const path = require('node:path');
const { generate_preview } = require('..');

const [source, destination] = process.argv.slice(2);
if (!source || !destination) {
  console.error('usage: node scripts/preview.js SOURCE DESTINATION');
  process.exit(2);
}
generate_preview(path.resolve(source), path.resolve(destination), (saved) => {
  console.log(saved);
  process.exitCode = saved ? 0 : 1;
});
