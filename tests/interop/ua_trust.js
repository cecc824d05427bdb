// Client certificate trust of uaclib (uademo --pki) against node-opcua's client over
// Basic256Sha256 SignAndEncrypt, with certificates made by the openssl program:
//   workflow   an unknown client is refused and kept in rejected/; moved to trust/ it
//              connects, without a restart
//   refusals   an expired certificate and one whose URI is not the ApplicationUri the
//              client states are refused with their status, while a trusted client's
//              session on another channel goes on
//   withdrawn  a certificate deleted from trust/ ends its client's open channel, another
//              trusted client goes on
//   no_sign    --no-sign: no Sign endpoint listed, SignAndEncrypt still served
//   server_cert  the server certificate the gateway generates from its template passes
//              node-opcua's certificate checks as a trusted server certificate
//   made_cert  the same checks of the certificate file named by ZEL_MADE_CERT
//
//   node ua_trust.js <case> <path to uademo> [<path to certtmpl.cnf>]
// Exit code 0 passed, 1 failed, 77 skipped.
"use strict";
const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { opcua, SKIP, withTimeout, startServer, makeClient, home } = require("./lib/harness");
const { runCase } = require("./lib/cases");

const { AttributeIds, StatusCodes } = opcua;
const CASE_LIMIT_MS = 150000;
const CLIENT_URI = "urn:zel:trust-client";

let uademo, template;

// A small openssl CA set-up in `dir`: the "ca" command is what takes explicit dates.
function makePki(dir) {
  fs.mkdirSync(path.join(dir, "newcerts"), { recursive: true });
  fs.writeFileSync(path.join(dir, "index.txt"), "");
  fs.writeFileSync(path.join(dir, "serial"), "1000\n");
  fs.writeFileSync(path.join(dir, "ca.cnf"), [
    "[ ca ]", "default_ca = testca",
    "[ testca ]", "database = index.txt", "new_certs_dir = newcerts", "serial = serial",
    "default_md = sha256", "policy = anything", "unique_subject = no",
    "[ anything ]", "commonName = supplied",
    "[ req ]", "distinguished_name = dn", "prompt = no", "[ dn ]", "CN = x",
    "[ app ]", "basicConstraints = critical, CA:FALSE",
    "keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, keyCertSign",
    "extendedKeyUsage = serverAuth, clientAuth", "subjectKeyIdentifier = hash",
    "subjectAltName = ${ENV::ZEL_SAN}", ""].join("\n"));
  const run = (args, san) => {
    const r = childProcess.spawnSync("openssl", args, { cwd: dir, encoding: "utf8", env: { ...process.env, ZEL_SAN: san || "DNS:x" } });
    if (r.error || r.status !== 0) throw new Error(`openssl ${args.join(" ")}: ${r.error || r.stderr}`);
  };
  // A self-signed application certificate: PEM and DER of the certificate and the key.
  return function make(name, uri, dates = ["-startdate", "20200101000000Z", "-enddate", "20991231000000Z"]) {
    run(["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", `${name}.key`]);
    run(["req", "-new", "-config", "ca.cnf", "-key", `${name}.key`, "-subj", `/CN=${name}`, "-out", `${name}.csr`]);
    run(["ca", "-batch", "-notext", "-config", "ca.cnf", "-selfsign", "-keyfile", `${name}.key`, "-extensions", "app",
      ...dates, "-in", `${name}.csr`, "-out", `${name}.pem`], `URI:${uri},DNS:localhost,IP:127.0.0.1`);
    run(["x509", "-in", `${name}.pem`, "-outform", "DER", "-out", `${name}.der`]);
    run(["pkey", "-in", `${name}.key`, "-outform", "DER", "-out", `${name}_key.der`]);
    const p = (f) => path.join(dir, f);
    return { pem: p(`${name}.pem`), key: p(`${name}.key`), der: p(`${name}.der`), keyDer: p(`${name}_key.der`) };
  };
}

function haveOpenssl() {
  const r = childProcess.spawnSync("openssl", ["version"], { encoding: "utf8" });
  if (r.error || r.status !== 0) {
    console.log("SKIP: the openssl program is missing");
    process.exit(SKIP);
  }
}

// uademo with its own certificate and a PKI folder (its trust/ holding `trusted`);
// `pki` is returned with it.
async function startSecure(make, trusted = [], extraArgs = []) {
  const server = make("uademo", "urn:uademo");
  const pki = fs.mkdtempSync(path.join(home, "pki-"));
  fs.mkdirSync(path.join(pki, "trust"));
  for (const c of trusted) fs.copyFileSync(c.der, path.join(pki, "trust", path.basename(c.der)));
  const s = await startServer([uademo], { cert: server.der, key: server.keyDer,
    args: ["--pki", pki, "--log", process.env.ZEL_UA_LOG || "3", ...extraArgs] });
  s.pki = pki;
  return s;
}

function secureClient(cert) {
  return makeClient({
    securityMode: opcua.MessageSecurityMode.SignAndEncrypt,
    securityPolicy: opcua.SecurityPolicy.Basic256Sha256,
    certificateFile: cert.pem,
    privateKeyFile: cert.key,
    applicationUri: CLIENT_URI,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
  });
}

// Connects and opens a session; resolves to { client, session } or rejects with the error.
// `statedUri`: the ApplicationUri the client states at CreateSession (node-opcua itself
// always states the one of its certificate).
async function open(server, cert, statedUri) {
  const client = secureClient(cert);
  if (statedUri) client._getApplicationUri = () => statedUri;
  try {
    await withTimeout(client.connect(server.endpoint), 20000, "connect");
    const session = await withTimeout(client.createSession(), 20000, "createSession");
    return { client, session };
  } catch (e) {
    await client.disconnect().catch(() => {});
    throw e;
  }
}

async function close({ client, session }) {
  await withTimeout(session.close(), 10000, "closeSession").catch(() => {});
  await withTimeout(client.disconnect(), 10000, "disconnect").catch(() => {});
}

async function readCount(session) {
  const dv = await session.read({ nodeId: "ns=1;s=Plant.Count", attributeId: AttributeIds.Value });
  assert.equal(dv.statusCode.name, "Good");
  return dv.value.value;
}

// Refused with `status`: node-opcua names the status of a refused session in its error;
// a refused channel ends with an ERR message whose status it only logs, so that one is
// taken from the server's log of the ERR it sent.
async function assertRefused(server, promise, status, what) {
  let err = null;
  const logFrom = server.stderr.length;
  try {
    const opened = await promise;
    await close(opened);
  } catch (e) {
    err = e;
  }
  assert.ok(err, `${what}: accepted`);
  const hex = status.value.toString(16).toUpperCase().padStart(8, "0");
  const text = `${err.message} ${err.cause ? err.cause.message : ""}`;
  const sentErr = server.stderr.slice(logFrom).includes(`error 0x${hex}`);
  assert.ok(text.includes(status.name) || sentErr, `${what}: refused, but not with ${status.name}: ${text}\n${server.stderr.slice(logFrom)}`);
}

// node-opcua's certificate manager, as a client checks a server's, trusts `der` and must
// verify it as Good; the template's extensions, key size and signature are there.
async function checkApplicationCertificate(der, dir) {
  const { OPCUACertificateManager } = opcua;
  const cm = new OPCUACertificateManager({ rootFolder: path.join(dir, "pki"), automaticallyAcceptUnknownCertificate: false });
  await cm.initialize();
  await cm.trustCertificate(der);
  const status = await cm.checkCertificate(der);
  assert.equal(status.name, "Good", `node-opcua's check of the template's certificate: ${status.name}`);
  const info = opcua.exploreCertificate ? opcua.exploreCertificate(der) : require("node-opcua-crypto").exploreCertificate(der);
  const ext = info.tbsCertificate.extensions;
  assert.deepEqual(ext.subjectAltName.uniformResourceIdentifier, ["urn:ZelOpcServer3"]);
  for (const use of ["digitalSignature", "nonRepudiation", "keyEncipherment", "dataEncipherment", "keyCertSign"])
    assert.ok(ext.keyUsage[use], `key usage ${use}`);
  assert.ok(ext.extKeyUsage.serverAuth && ext.extKeyUsage.clientAuth, "extended key usage");
  assert.equal(info.tbsCertificate.subjectPublicKeyInfo.keyLength, 256, "2048-bit key");
  assert.match(String(info.signatureAlgorithm.identifier), /sha256/i, "SHA-256 signature");
  await cm.dispose();
}

const CASES = {
  async workflow() {
    const make = makePki(fs.mkdtempSync(path.join(home, "ca-")));
    const client = make("client", CLIENT_URI);
    const server = await startSecure(make);
    const rejected = path.join(server.pki, "rejected");
    await assertRefused(server, open(server, client), StatusCodes.BadCertificateUntrusted, "unknown client");
    const kept = fs.readdirSync(rejected);
    assert.equal(kept.length, 1, `rejected/: ${kept}`);
    assert.match(kept[0], /^[0-9A-F]{40}\.der$/);
    assert.deepEqual(fs.readFileSync(path.join(rejected, kept[0])), fs.readFileSync(client.der));
    // The administrator's move; the server sees it within its recheck interval.
    fs.renameSync(path.join(rejected, kept[0]), path.join(server.pki, "trust", kept[0]));
    let opened = null;
    for (let i = 0; i < 20 && !opened; ++i) {
      opened = await open(server, client).catch(() => null);
      if (!opened) await new Promise((r) => setTimeout(r, 250));
    }
    assert.ok(opened, "the moved certificate is trusted");
    assert.equal(await readCount(opened.session), 42);
    await close(opened);
    await server.stop();
  },

  async refusals() {
    const make = makePki(fs.mkdtempSync(path.join(home, "ca-")));
    const good = make("good", CLIENT_URI);
    const expired = make("expired", CLIENT_URI, ["-startdate", "20200101000000Z", "-enddate", "20210101000000Z"]);
    const otherUri = make("otheruri", "urn:zel:somebody-else");
    const server = await startSecure(make, [good, expired, otherUri]);
    const bystander = await open(server, good);
    assert.equal(await readCount(bystander.session), 42);

    await assertRefused(server, open(server, expired), StatusCodes.BadCertificateTimeInvalid, "expired client certificate");
    await assertRefused(server, open(server, otherUri, CLIENT_URI), StatusCodes.BadCertificateUriInvalid, "wrong ApplicationUri");
    // Only the refused channels went: the trusted client's session still answers.
    assert.equal(await readCount(bystander.session), 42);
    await server.waitStats((s) => s.clients === 1 && s.sessions === 1, 10000, "only the bystander left");
    await close(bystander);
    await server.stop();
  },

  // Trust taken back while the client is connected: deleting its certificate from
  // trust/ ends its channel within the recheck time (a renewal would end it as well),
  // while a client still trusted goes on.
  async withdrawn() {
    const make = makePki(fs.mkdtempSync(path.join(home, "ca-")));
    const kept = make("kept", CLIENT_URI);
    const dropped = make("dropped", CLIENT_URI);
    const server = await startSecure(make, [kept, dropped]);
    const bystander = await open(server, kept);
    const victim = await open(server, dropped);
    assert.equal(await readCount(victim.session), 42);
    await server.waitStats((s) => s.clients === 2 && s.sessions === 2, 10000, "both connected");
    const logFrom = server.stderr.length;
    fs.unlinkSync(path.join(server.pki, "trust", path.basename(dropped.der)));
    await server.waitStats((s) => s.clients === 1, 10000, "the withdrawn client's channel closed");
    const hex = StatusCodes.BadCertificateUntrusted.value.toString(16).toUpperCase().padStart(8, "0");
    assert.ok(server.stderr.slice(logFrom).includes(`error 0x${hex}`), server.stderr.slice(logFrom));
    await assert.rejects(withTimeout(victim.session.read({ nodeId: "ns=1;s=Plant.Count", attributeId: AttributeIds.Value }), 10000, "read"));
    // Reconnecting is refused as for any unknown client.
    await assertRefused(server, open(server, dropped), StatusCodes.BadCertificateUntrusted, "withdrawn client again");
    assert.equal(await readCount(bystander.session), 42);
    await close(victim);
    await close(bystander);
    await server.stop();
  },

  // [OPCUA] AllowSign=0 (uademo --no-sign): the endpoints are None and SignAndEncrypt,
  // a client asking for Sign gets no channel, SignAndEncrypt works.
  async no_sign() {
    const make = makePki(fs.mkdtempSync(path.join(home, "ca-")));
    const client = make("client", CLIENT_URI);
    const server = await startSecure(make, [client], ["--no-sign"]);
    const probe = makeClient({ connectionStrategy: { maxRetry: 0 } });
    await withTimeout(probe.connect(server.endpoint), 20000, "connect");
    const endpoints = await withTimeout(probe.getEndpoints(), 20000, "getEndpoints");
    await probe.disconnect();
    const modes = endpoints.map((e) => opcua.MessageSecurityMode[e.securityMode]);
    assert.equal(modes.filter((m) => m === "Sign").length, 0, `modes: ${modes}`);
    assert.equal(modes.filter((m) => m === "SignAndEncrypt").length, 3, `modes: ${modes}`);
    const sign = makeClient({
      securityMode: opcua.MessageSecurityMode.Sign, securityPolicy: opcua.SecurityPolicy.Basic256Sha256,
      certificateFile: client.pem, privateKeyFile: client.key, applicationUri: CLIENT_URI,
      connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    });
    const attempt = (async () => {
      try {
        await withTimeout(sign.connect(server.endpoint), 20000, "connect");
        return { client: sign, session: await withTimeout(sign.createSession(), 20000, "createSession") };
      } catch (e) {
        await sign.disconnect().catch(() => {});
        throw e;
      }
    })();
    // node-opcua looks the endpoint up first and gives up itself; the server's own
    // refusal of a Sign OpenSecureChannel is a case of the unit tests' secure client.
    await assert.rejects(attempt, /Cannot find an Endpoint/);
    const good = await open(server, client);
    assert.equal(await readCount(good.session), 42);
    await close(good);
    await server.stop();
  },

  // The certificate of the gateway's template, checked by node-opcua's certificate
  // manager as a client checks a server's: trusted, it must verify as Good.
  async server_cert() {
    if (!template || !fs.existsSync(template)) throw new Error(`no certificate template ${template}`);
    const dir = fs.mkdtempSync(path.join(home, "tmpl-"));
    const cnf = fs.readFileSync(template, "utf8").replace("{{IPNAME}}",
      "URI.1 = urn:ZelOpcServer3\r\nDNS.1 = localhost\r\nIP.1 = 127.0.0.1\r\n");
    fs.writeFileSync(path.join(dir, "localhost.cnf"), cnf);
    const r = childProcess.spawnSync("openssl", ["req", "-config", "localhost.cnf", "-new", "-nodes", "-x509", "-sha256",
      "-newkey", "rsa:2048", "-keyout", "temp.key", "-subj", "/CN=ZelOpcServer3@localhost", "-days", "7300",
      "-outform", "DER", "-out", "cert.der"], { cwd: dir, encoding: "utf8" });
    assert.equal(r.status, 0, r.stderr);
    await checkApplicationCertificate(fs.readFileSync(path.join(dir, "cert.der")), dir);
  },

  // The certificate the Windows build makes in-process (ZEL_MADE_CERT: its DER file,
  // from tests/windows/cert_make_check.sh), under the same checks.
  async made_cert() {
    const file = process.env.ZEL_MADE_CERT;
    if (!file || !fs.existsSync(file)) throw new Error(`ZEL_MADE_CERT names no certificate: ${file}`);
    await checkApplicationCertificate(fs.readFileSync(file), fs.mkdtempSync(path.join(home, "made-")));
  },
};

runCase("ua_trust.js", CASES, {
  usage: "<uademo> [certtmpl.cnf]",
  limitMs: CASE_LIMIT_MS,
  prepare(target, [tmpl]) {
    haveOpenssl();
    uademo = target;
    template = tmpl;
  },
});
