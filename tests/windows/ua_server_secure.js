// node-opcua against ZelOpcServer3.exe under Wine ([OPCUA] AllowNone=0, AutoTrust=0,
// the certificate it made itself in cert/self): the client's certificate is refused and
// kept in cert/rejected; moved into cert/trust, the client reads Dev1.G1.Count over every
// policy in Sign and SignAndEncrypt. Prints one line per step; exit code 0 passed.
//   node ua_server_secure.js <port> <data folder> <expected value>
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { opcua, makeClient, withTimeout, sleep } = require("../interop/lib/harness");

const [port, data, expected] = process.argv.slice(2);
const endpoint = `opc.tcp://127.0.0.1:${port}`;
const COMBOS = ["Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"].flatMap((p) =>
  ["Sign", "SignAndEncrypt"].map((m) => [p, m]));

async function read(policy, mode) {
  const client = makeClient({ securityPolicy: opcua.SecurityPolicy[policy], securityMode: opcua.MessageSecurityMode[mode],
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 } });
  try {
    await withTimeout(client.connect(endpoint), 20000, "connect");
    const session = await withTimeout(client.createSession(), 20000, "createSession");
    const dv = await withTimeout(session.read({ nodeId: "ns=1;s=Dev1.G1.Count", attributeId: opcua.AttributeIds.Value }), 10000, "read");
    await session.close().catch(() => {});
    return `${dv.statusCode.name} ${dv.value.value}`;
  } finally {
    await client.disconnect().catch(() => {});
  }
}

(async () => {
  let failed = 0;
  const check = (ok, what) => {
    console.log(`${ok ? "ok" : "FAILED"}: ${what}`);
    if (!ok) failed++;
  };
  const rejected = path.join(data, "cert", "rejected"), trust = path.join(data, "cert", "trust");
  const refused = await read("Basic256Sha256", "SignAndEncrypt").then(() => false, () => true);
  check(refused, "an unknown client is refused");
  const kept = fs.existsSync(rejected) ? fs.readdirSync(rejected).filter((f) => /^[0-9A-F]{40}\.der$/.test(f)) : [];
  check(kept.length === 1, `its certificate is kept in cert/rejected: ${kept}`);
  if (kept.length === 1) fs.renameSync(path.join(rejected, kept[0]), path.join(trust, kept[0]));
  // The server sees the move within its recheck interval.
  let first = null;
  for (let i = 0; i < 20 && !first; ++i) {
    first = await read("Basic256Sha256", "SignAndEncrypt").catch(() => null);
    if (!first) await sleep(250);
  }
  check(first !== null, "moved into cert/trust, the client is trusted");
  for (const [p, m] of COMBOS) {
    const got = await read(p, m).catch((e) => `error ${e.message.split("\n")[0]}`);
    check(got === `Good ${expected}`, `${p}/${m}: ${got}`);
  }
  const none = makeClient({ connectionStrategy: { maxRetry: 0 } });
  const noneSession = await withTimeout(none.connect(endpoint), 20000, "connect")
    .then(() => withTimeout(none.createSession(), 20000, "createSession")).then(() => true, () => false);
  await none.disconnect().catch(() => {});
  check(!noneSession, "AllowNone=0: no session over SecurityPolicy None");
  process.exit(failed ? 1 : 0);
})().catch((e) => {
  console.log(`FAILED: ${e.stack}`);
  process.exit(1);
});
