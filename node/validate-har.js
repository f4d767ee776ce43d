// Validates HAR files against the HAR 1.2 schema with har-validator, as developer tools read
// them. Usage: node validate-har.js FILE.har...; prints each file's problems and exits 1 when any
// file is not a valid HAR.
'use strict';
const fs = require('fs');
const validate = require('har-validator');

async function main(files) {
  let failed = false;
  for (const file of files) {
    try {
      await validate.har(JSON.parse(fs.readFileSync(file, 'utf8')));
      console.log(`valid: ${file}`);
    } catch (error) {
      failed = true;
      console.error(`invalid: ${file}: ${JSON.stringify(error.errors || error.message)}`);
    }
  }
  process.exitCode = failed || files.length === 0 ? 1 : 0;
}

main(process.argv.slice(2));
