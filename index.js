'use strict';
// The module file that `npm install` builds; it exports generate_preview.
module.exports = require('./build/Release/morvex.node');
