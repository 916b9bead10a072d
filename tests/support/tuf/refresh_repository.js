// Refreshes a TUF repository with tuf-js, the client npm itself runs, and downloads one
// target: the tests' proof that what tovin-manifest writes is read by a client nobody here
// wrote. Run with NODE_PATH set to the node_modules that scripts/tuf-tools prints (and
// NODE_EXTRA_CA_CERTS for a test server's CA):
//
//   node refresh_repository.js METADATA_URL TARGETS_URL DIR TARGET
//
// DIR holds root.json, the root trusted first, and keeps what tuf-js accepts between runs,
// as a client in the field would. The target goes to DIR/TARGET; its path is printed.
// Any refusal ends with status 1 and tuf-js's error on standard error.
'use strict';

const path = require('path');
const { Updater } = require('tuf-js');

async function main() {
  const [metadataBaseUrl, targetBaseUrl, dir, name] = process.argv.slice(2);
  if (!name) {
    console.error('usage: node refresh_repository.js METADATA_URL TARGETS_URL DIR TARGET');
    process.exit(2);
  }
  const updater = new Updater({ metadataBaseUrl, targetBaseUrl, metadataDir: dir, targetDir: dir });
  await updater.refresh();
  const info = await updater.getTargetInfo(name);
  if (!info) throw new Error(`no target ${name}`);
  console.log(await updater.downloadTarget(info, path.join(dir, name)));
}

main().catch((error) => {
  console.error(`${error.name}: ${error.message}`);
  process.exit(1);
});
