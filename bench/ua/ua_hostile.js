// What strangers' OpenSecureChannel requests cost uademo, and what a trusted client feels
// meanwhile. A hostile request carries an untrusted 4096-bit certificate and eight
// well-formed RSA-OAEP blocks encrypted for the server's key (the most a request used to
// be decrypted in), signed with nothing: it can only fail, the question is how late.
//   node ua_hostile.js --uademo <path> [--seconds 5] [--loops 6] [--throttle 0|1]
// Phase "cost": one loop of hostile requests, one per connection, back to back; the
// server's CPU per request. Phase "latency": a trusted node-opcua client (Basic256Sha256
// SignAndEncrypt) reads one variable back to back, alone and then beside `loops` hostile
// loops; its median and 95th percentile Read latency. --throttle 0 lifts the per-address
// limit of failed OpenSecureChannels, so what is measured is the cost of one request.
"use strict";
const childProcess = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { opcua, startServer, makeClient, withTimeout, sleep, home } = require("../../tests/interop/lib/harness");

const o = { uademo: "", seconds: 5, loops: 6, throttle: 1 };
for (let i = 2; i < process.argv.length; i += 2) {
  const k = process.argv[i].replace(/^--/, "");
  if (!(k in o)) {
    console.error(`ua_hostile: unknown option ${process.argv[i]}`);
    process.exit(2);
  }
  o[k] = k === "uademo" ? process.argv[i + 1] : Number(process.argv[i + 1]);
}
if (!o.uademo || !fs.existsSync(o.uademo)) {
  console.error("usage: node ua_hostile.js --uademo <path to uademo> [options]");
  process.exit(2);
}

function openssl(dir, args) {
  childProcess.execFileSync("openssl", args, { cwd: dir, stdio: "ignore" });
}
// A self-signed certificate and key: PEM and DER of both.
function makeCert(dir, name, bits, uri) {
  openssl(dir, ["req", "-x509", "-newkey", `rsa:${bits}`, "-nodes", "-days", "2", "-subj", `/CN=${name}`,
    "-addext", `subjectAltName=URI:${uri},IP:127.0.0.1`,
    "-addext", "keyUsage=digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment",
    "-addext", "extendedKeyUsage=serverAuth,clientAuth", "-keyout", `${name}.key`, "-out", `${name}.pem`]);
  openssl(dir, ["x509", "-in", `${name}.pem`, "-outform", "DER", "-out", `${name}.der`]);
  openssl(dir, ["pkey", "-in", `${name}.key`, "-outform", "DER", "-out", `${name}_key.der`]);
  const p = (f) => path.join(dir, f);
  return { pem: p(`${name}.pem`), key: p(`${name}.key`), der: p(`${name}.der`), keyDer: p(`${name}_key.der`) };
}

function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(f[11]) + Number(f[12])) / 100;
}

const le32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v >>> 0); return b; };
const str = (s) => Buffer.concat([le32(s.length), Buffer.from(s)]);
const bytes = (b) => Buffer.concat([le32(b.length), b]);

// HEL and the hostile OPN, the same bytes for every connection.
function hostileBytes(serverCertDer, strangerDer) {
  const hello = Buffer.concat([Buffer.from("HELF"), le32(0), le32(0), le32(65535), le32(65535), le32(0), le32(0),
    str("opc.tcp://127.0.0.1/")]);
  hello.writeUInt32LE(hello.length, 4);
  const pub = new crypto.X509Certificate(serverCertDer).publicKey;
  const blocks = [];
  for (let i = 0; i < 8; ++i)
    blocks.push(crypto.publicEncrypt({ key: pub, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING }, crypto.randomBytes(214)));
  const thumb = crypto.createHash("sha1").update(serverCertDer).digest();
  const opn = Buffer.concat([Buffer.from("OPNF"), le32(0), le32(0),
    str("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"), bytes(strangerDer), bytes(thumb), ...blocks]);
  opn.writeUInt32LE(opn.length, 4);
  return Buffer.concat([hello, opn]);
}

// One request per connection, one connection after the other, until `stop.done`.
async function hostileLoop(port, payload, stop, count) {
  while (!stop.done) {
    await new Promise((resolve) => {
      const s = net.connect({ host: "127.0.0.1", port }, () => s.write(payload));
      s.on("error", resolve);
      s.on("close", resolve);
      s.on("data", (d) => { if (d.includes("ERR")) s.destroy(); });
      setTimeout(() => s.destroy(), 2000);
    });
    count.n++;
  }
}

async function readLatencies(session, seconds) {
  const out = [];
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until) {
    const t = process.hrtime.bigint();
    await session.read({ nodeId: "ns=1;s=Plant.Count", attributeId: opcua.AttributeIds.Value });
    out.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  out.sort((a, b) => a - b);
  return { n: out.length, median: out[Math.floor(out.length / 2)], p95: out[Math.floor(out.length * 0.95)] };
}

async function main() {
  const dir = fs.mkdtempSync(path.join(home, "hostile-"));
  const server = makeCert(dir, "server", 2048, "urn:uademo");
  const client = makeCert(dir, "client", 2048, "urn:zel:bench-client");
  const stranger = makeCert(dir, "stranger", 4096, "urn:zel:stranger");
  const pki = path.join(dir, "pki");
  fs.mkdirSync(path.join(pki, "trust"), { recursive: true });
  fs.copyFileSync(client.der, path.join(pki, "trust", "client.der"));
  const args = ["--pki", pki, "--log", "5"];
  if (!o.throttle) args.push("--limit", "openFailBurst=1000000");
  const srv = await startServer([path.resolve(o.uademo)], { cert: server.der, key: server.keyDer, args, maxSeconds: 600 });
  const payload = hostileBytes(fs.readFileSync(server.der), fs.readFileSync(stranger.der));
  try {
    // Cost of one hostile request.
    {
      const stop = { done: false }, count = { n: 0 };
      const cpu0 = cpuSeconds(srv.child.pid);
      const loop = hostileLoop(srv.port, payload, stop, count);
      await sleep(o.seconds * 1000);
      stop.done = true;
      await loop;
      const cpu = cpuSeconds(srv.child.pid) - cpu0;
      console.log(`cost: ${count.n} hostile OpenSecureChannels in ${o.seconds} s, server CPU ${cpu.toFixed(2)} s, ` +
        `${(cpu * 1000 / Math.max(1, count.n)).toFixed(3)} ms per request`);
    }
    await sleep(1500);
    // A trusted client's reads, alone and beside the hostile loops.
    const c = makeClient({ securityMode: opcua.MessageSecurityMode.SignAndEncrypt,
      securityPolicy: opcua.SecurityPolicy.Basic256Sha256, certificateFile: client.pem, privateKeyFile: client.key,
      applicationUri: "urn:zel:bench-client" });
    await withTimeout(c.connect(srv.endpoint), 30000, "connect");
    const session = await withTimeout(c.createSession(), 30000, "createSession");
    const alone = await readLatencies(session, o.seconds);
    const stop = { done: false }, count = { n: 0 };
    const cpu0 = cpuSeconds(srv.child.pid);
    const loops = Array.from({ length: o.loops }, () => hostileLoop(srv.port, payload, stop, count));
    const loaded = await readLatencies(session, o.seconds);
    stop.done = true;
    await Promise.all(loops);
    const cpu = cpuSeconds(srv.child.pid) - cpu0;
    const fmt = (r) => `median ${r.median.toFixed(2)} ms, p95 ${r.p95.toFixed(2)} ms (${r.n} reads)`;
    console.log(`latency alone: ${fmt(alone)}`);
    console.log(`latency beside ${o.loops} hostile loops (${count.n} requests, ` +
      `${(count.n * payload.length / o.seconds / 1024).toFixed(0)} KB/s, server CPU ${(cpu / o.seconds * 100).toFixed(0)}%): ` +
      fmt(loaded));
    await session.close();
    await c.disconnect();
  } finally {
    await srv.stop();
  }
  process.exit(0);
}

main().catch((e) => {
  console.error(`ua_hostile: ${e.stack || e}`);
  process.exit(1);
});
