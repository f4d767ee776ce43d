// Validates an OpenAPI document with @seriousme/openapi-schema-validator from the project's node/
// folder, against the schema of the document's own OpenAPI version (3.1 here).
//
//   node openapi_validate.js NODE_DIR DOCUMENT.json
//
// Exits 0 when the document is valid, 1 with the validator's errors otherwise.
"use strict";
const path = require("path");
const [nodeDir, document] = process.argv.slice(2);
const { Validator } = require(path.resolve(nodeDir, "node_modules/@seriousme/openapi-schema-validator"));

(async () => {
  const validator = new Validator();
  const result = await validator.validate(path.resolve(document));
  if (!result.valid) {
    console.error(JSON.stringify(result.errors, null, 2));
    process.exit(1);
  }
  console.log(`${document}: a valid OpenAPI ${validator.version} document`);
})().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
