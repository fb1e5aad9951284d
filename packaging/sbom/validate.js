// Validates CycloneDX JSON files against the official CycloneDX schema
// (the strict variant, which refuses properties the schema does not
// define), with the schemas and the validator that
// @cyclonedx/cyclonedx-library ships:
//
//   node validate.js FILE.cdx.json...
//
// Run from a directory where `npm ci` installed this directory's
// package-lock.json. Exits 0 when every file is valid, else prints each
// error and exits 1.
'use strict';
const fs = require('fs');
const CDX = require('@cyclonedx/cyclonedx-library');

async function main(files) {
  if (files.length === 0) {
    console.error('usage: node validate.js FILE.cdx.json...');
    return 2;
  }
  let status = 0;
  for (const file of files) {
    const text = fs.readFileSync(file, 'utf8');
    const version = JSON.parse(text).specVersion;
    const validator = new CDX.Validation.JsonStrictValidator(version);
    const errors = await validator.validate(text);
    if (errors === null) {
      console.log(`${file}: valid CycloneDX ${version}`);
    } else {
      console.error(`${file}: not valid CycloneDX ${version}:`);
      console.error(JSON.stringify(errors, null, 2));
      status = 1;
    }
  }
  return status;
}

main(process.argv.slice(2)).then(
    (status) => process.exit(status),
    (err) => {
      console.error(`validate.js: ${err.stack || err}`);
      process.exit(1);
    });
