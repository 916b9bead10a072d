// Writes TUF repositories with @tufjs/models, a writer nobody here wrote, for the tests of
// the launcher's metadata reader and client. Run with NODE_PATH set to the node_modules
// that scripts/tuf-tools prints:
//
//   node write_repository.js DIR COMMAND...
//
// Each COMMAND is one argument, words separated by blanks, run in order against one
// repository held in memory:
//   init [consistent=0|1] [rootKeys=N] [rootThreshold=M] [product=NAME] [keys=KEYDIR]
//                           keys for every role, version 1 of each role, and the target
//                           manifest-linux.json; DIR/initial-root.json is 1.root.json. With
//                           keys=KEYDIR the keys are read from KEYDIR/ROLE-N.pem, and those
//                           missing made and written there: repositories written with the
//                           same KEYDIR and options start from the same 1.root.json, the
//                           one a launcher was built with
//   target NAME TEXT [product=NAME|none]   adds or replaces a target (the next publish)
//   targetfile NAME FILE [product=NAME|none]   the same, with FILE's bytes
//   publish [ROLE...]       new versions of targets, snapshot and timestamp (or of those
//                           named, in that order), each naming the others' current versions
//   root                    a new root version, signed by the previous root's keys and its own
//   rotate ROLE [keys=N]    new keys for ROLE (for the next root)
//   addkey ROLE             one more key for ROLE
//   threshold ROLE N
//   dupkey ROLE             ROLE's first key listed again under a second key ID, which signs too
//   keep ROLE NAME          remembers ROLE's current keys as NAME
//   signwith ROLE all|N|NAME   the next signatures of ROLE: all its keys, its first N, or
//                           the keys kept as NAME
//   dupsig ROLE on|off      each signature of ROLE written twice
//   expire ROLE on|off      ROLE's next versions expired (2001) or not (2100)
//   version ROLE N          the next version of ROLE written is N
//   metahashes on|off       timestamp and snapshot give lengths and hashes of what they name
//   orphan                  the next root is signed by its own keys alone
//   copy FROM TO            a published metadata file's bytes published under another name too
//   edit FILE FROM TO       the first FROM in a published metadata file replaced by TO
//   pad FILE N              N blanks after a published metadata file's JSON
//   serve NAME              the files published so far into DIR/NAME/metadata and
//                           DIR/NAME/targets, as a server would hold them
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { Metadata, Root, Timestamp, Snapshot, Targets, Signature } = require('@tufjs/models');
const { canonicalize } = require('@tufjs/canonical-json');

const ROLES = ['root', 'timestamp', 'snapshot', 'targets'];
const LATER = '2100-01-01T00:00:00Z';
const EXPIRED = '2001-01-01T00:00:00Z';

function newKey() {
  return keyOf(crypto.generateKeyPairSync('ed25519').privateKey);
}

function keyOf(privateKey) {
  const publicKey = crypto.createPublicKey(privateKey);
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex');
  const json = { keytype: 'ed25519', scheme: 'ed25519', keyval: { public: raw } };
  const id = crypto.createHash('sha256').update(canonicalize(json)).digest('hex');
  return { id, json, privateKey };
}

// A key kept in KEYDIR/NAME.pem (made there when missing), or a new one without KEYDIR.
function storedKey(keyDir, name) {
  if (!keyDir) return newKey();
  const file = path.join(keyDir, `${name}.pem`);
  if (!fs.existsSync(file)) {
    fs.mkdirSync(keyDir, { recursive: true });
    const { privateKey } = crypto.generateKeyPairSync('ed25519');
    fs.writeFileSync(file, privateKey.export({ format: 'pem', type: 'pkcs8' }), { mode: 0o600 });
  }
  return keyOf(crypto.createPrivateKey(fs.readFileSync(file)));
}

class Repository {
  constructor(dir) {
    this.dir = dir;
    this.keys = {};
    this.thresholds = {};
    this.versions = {};
    this.expires = {};
    this.signWith = {};
    this.dupSig = {};
    this.kept = {};
    this.targets = {};
    this.metaHashes = false;
    this.files = new Map(); // published metadata, by file name
    this.targetFiles = new Map(); // published targets, by file name
    this.bytes = {}; // each role's last published bytes
  }

  init(opts) {
    this.consistent = opts.consistent !== '0';
    this.product = opts.product || '';
    const rootKeys = Number(opts.rootKeys || 1);
    for (const role of ROLES) {
      const count = role === 'root' ? rootKeys : 1;
      this.keys[role] = Array.from({ length: count }, (_, i) => storedKey(opts.keys, `${role}-${i + 1}`));
      this.thresholds[role] = 1;
      this.versions[role] = 0;
      this.expires[role] = LATER;
      this.signWith[role] = 'all';
    }
    this.thresholds.root = Number(opts.rootThreshold || 1);
    this.targets['manifest-linux.json'] = { text: '[]\n', product: this.product };
    this.signedRootKeys = null;
    this.root();
    fs.writeFileSync(path.join(this.dir, 'initial-root.json'), this.bytes.root);
    this.publish([]);
  }

  signers(role) {
    const choice = this.signWith[role];
    if (choice === 'all') return this.keys[role];
    if (/^\d+$/.test(choice)) return this.keys[role].slice(0, Number(choice));
    if (!this.kept[choice]) throw new Error(`no keys kept as ${choice}`);
    return this.kept[choice];
  }

  // The signed document's bytes, signed by `signers`, as a file holds it.
  write(role, signed, signers) {
    const metadata = new Metadata(signed);
    for (const key of signers) {
      metadata.sign(
        (data) =>
          new Signature({
            keyID: key.id,
            sig: crypto.sign(null, data, key.privateKey).toString('hex'),
          }),
        true,
      );
    }
    const json = metadata.toJSON();
    if (this.dupSig[role]) json.signatures = json.signatures.flatMap((s) => [s, s]);
    const bytes = Buffer.from(JSON.stringify(json, null, 1) + '\n');
    this.bytes[role] = bytes;
    return bytes;
  }

  common(role) {
    this.versions[role] += 1;
    return { spec_version: '1.0.31', version: this.versions[role], expires: this.expires[role] };
  }

  metaFile(role) {
    const file = { version: this.versions[role] };
    if (this.metaHashes) {
      file.length = this.bytes[role].length;
      file.hashes = { sha256: crypto.createHash('sha256').update(this.bytes[role]).digest('hex') };
    }
    return file;
  }

  root() {
    const keys = {};
    const roles = {};
    for (const role of ROLES) {
      for (const key of this.keys[role]) keys[key.id] = key.json;
      roles[role] = {
        keyids: [...new Set(this.keys[role].map((k) => k.id))],
        threshold: this.thresholds[role],
      };
    }
    const signed = Root.fromJSON({
      _type: 'root',
      ...this.common('root'),
      consistent_snapshot: this.consistent,
      keys,
      roles,
    });
    // Signed by the keys the previous root trusts and by its own: each chosen as signwith
    // says, the previous ones only where they are not the same.
    const own = this.signers('root');
    const previous = (this.signedRootKeys || []).filter((k) => !own.some((o) => o.id === k.id));
    const bytes = this.write('root', signed, [...previous, ...own]);
    this.files.set(`${this.versions.root}.root.json`, bytes);
    this.signedRootKeys = own;
  }

  publish(roles) {
    const chosen = roles.length ? roles : ['targets', 'snapshot', 'timestamp'];
    if (chosen.includes('targets')) {
      const targets = {};
      for (const [name, t] of Object.entries(this.targets)) {
        const bytes = Buffer.from(t.text);
        const sha256 = crypto.createHash('sha256').update(bytes).digest('hex');
        targets[name] = { length: bytes.length, hashes: { sha256 } };
        if (t.product) targets[name].custom = { product: t.product };
        this.targetFiles.set(this.consistent ? `${sha256}.${name}` : name, bytes);
      }
      const signed = Targets.fromJSON({ _type: 'targets', ...this.common('targets'), targets });
      const bytes = this.write('targets', signed, this.signers('targets'));
      this.files.set(this.consistent ? `${this.versions.targets}.targets.json` : 'targets.json', bytes);
    }
    if (chosen.includes('snapshot')) {
      const signed = Snapshot.fromJSON({
        _type: 'snapshot',
        ...this.common('snapshot'),
        meta: { 'targets.json': this.metaFile('targets') },
      });
      const bytes = this.write('snapshot', signed, this.signers('snapshot'));
      this.files.set(this.consistent ? `${this.versions.snapshot}.snapshot.json` : 'snapshot.json', bytes);
    }
    if (chosen.includes('timestamp')) {
      const signed = Timestamp.fromJSON({
        _type: 'timestamp',
        ...this.common('timestamp'),
        meta: { 'snapshot.json': this.metaFile('snapshot') },
      });
      this.files.set('timestamp.json', this.write('timestamp', signed, this.signers('timestamp')));
    }
  }

  serve(name) {
    for (const [folder, files] of [
      ['metadata', this.files],
      ['targets', this.targetFiles],
    ]) {
      const dir = path.join(this.dir, name, folder);
      fs.mkdirSync(dir, { recursive: true });
      for (const [file, bytes] of files) fs.writeFileSync(path.join(dir, file), bytes);
    }
  }
}

function run(repo, command) {
  const [verb, ...rest] = command.trim().split(/\s+/);
  const words = rest.filter((w) => !w.includes('='));
  const opts = Object.fromEntries(rest.filter((w) => w.includes('=')).map((w) => w.split('=')));
  const role = words[0];
  const on = words[1] === 'on';
  switch (verb) {
    case 'init':
      return repo.init(opts);
    case 'target':
      repo.targets[words[0]] = {
        text: words[1],
        product: opts.product === 'none' ? '' : opts.product || repo.product,
      };
      return;
    case 'targetfile':
      repo.targets[words[0]] = {
        text: fs.readFileSync(words[1]),
        product: opts.product === 'none' ? '' : opts.product || repo.product,
      };
      return;
    case 'publish':
      return repo.publish(words);
    case 'root':
      return repo.root();
    case 'rotate':
      repo.keys[role] = Array.from({ length: Number(opts.keys || 1) }, newKey);
      return;
    case 'addkey':
      repo.keys[role].push(newKey());
      return;
    case 'threshold':
      repo.thresholds[role] = Number(words[1]);
      return;
    case 'dupkey': {
      const first = repo.keys[role][0];
      const id = crypto.createHash('sha256').update(first.id + ' again').digest('hex');
      repo.keys[role].push({ ...first, id });
      return;
    }
    case 'keep':
      repo.kept[words[1]] = repo.keys[role].slice();
      return;
    case 'signwith':
      repo.signWith[role] = words[1];
      return;
    case 'dupsig':
      repo.dupSig[role] = on;
      return;
    case 'expire':
      repo.expires[role] = on ? EXPIRED : LATER;
      return;
    case 'version':
      repo.versions[role] = Number(words[1]) - 1;
      return;
    case 'metahashes':
      repo.metaHashes = words[0] === 'on';
      return;
    case 'orphan':
      repo.signedRootKeys = null;
      return;
    case 'copy':
      repo.files.set(words[1], repo.files.get(words[0]));
      return;
    case 'edit': {
      const text = repo.files.get(words[0]).toString();
      if (!text.includes(words[1])) throw new Error(`no ${words[1]} in ${words[0]}`);
      repo.files.set(words[0], Buffer.from(text.replace(words[1], words[2])));
      return;
    }
    case 'pad':
      repo.files.set(words[0], Buffer.concat([repo.files.get(words[0]), Buffer.alloc(Number(words[1]), ' ')]));
      return;
    case 'serve':
      return repo.serve(words[0]);
    default:
      throw new Error(`unknown command: ${command}`);
  }
}

const [dir, ...commands] = process.argv.slice(2);
if (!dir) {
  console.error('usage: node write_repository.js DIR COMMAND...');
  process.exit(2);
}
fs.mkdirSync(dir, { recursive: true });
const repo = new Repository(dir);
for (const command of commands) run(repo, command);
