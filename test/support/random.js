'use strict';
// The one seeded PRNG of the tests, stress runs and benchmarks: mulberry32,
// small, and the same sequence on every machine. random() gives [0, 1),
// random.int(limit) 0..limit-1, random.uint32() the raw 32-bit draw.
function prng(seed) {
  let state = seed >>> 0;
  const uint32 = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return (t ^ (t >>> 14)) >>> 0;
  };
  const next = () => uint32() / 4294967296;
  next.int = (limit) => Math.floor(next() * limit);
  next.uint32 = uint32;
  return next;
}

module.exports = { prng };
