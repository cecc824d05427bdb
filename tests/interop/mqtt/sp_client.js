// The independent Sparkplug B peer of the MQTT tests: npm's mqtt client and the
// sparkplug-payload decoder.
//   node sp_client.js <broker url> [--ca F] [--user U --pass P] watch <ms>
//       prints one JSON line per message under spBv1.0/: {"topic","seq","metrics":[{name,alias,type,value}]}
//       (a STATE message: {"topic","state"}); "ready" once subscribed
//   node sp_client.js <broker url> [...] send <topic> <metrics JSON>
//       publishes one payload with these metrics ([{name|alias,type,value}]), prints "sent"
//   node sp_client.js <broker url> [...] state <host id> <online 0|1>
//       publishes the primary host's STATE (retained), prints "sent"
"use strict";
const fs = require("fs");
const mqtt = require("mqtt");
const sp = require("sparkplug-payload").get("spBv1.0");

const args = process.argv.slice(2);
const url = args.shift();
const opts = { clientId: "sp-test-" + process.pid, reconnectPeriod: 200, connectTimeout: 5000 };
for (;;) {
  if (args[0] === "--ca") { args.shift(); opts.ca = fs.readFileSync(args.shift()); opts.rejectUnauthorized = true; }
  else if (args[0] === "--user") { args.shift(); opts.username = args.shift(); }
  else if (args[0] === "--pass") { args.shift(); opts.password = args.shift(); }
  else break;
}
const command = args.shift();
const num = (v) => (v && typeof v === "object" && "low" in v ? Number(BigInt.asUintN(64, (BigInt(v.high >>> 0) << 32n) | BigInt(v.low >>> 0))) : v);

const client = mqtt.connect(url, opts);
client.on("error", (e) => { console.log("error " + e.message); });
if (command === "watch") {
  setTimeout(() => { client.end(true); process.exit(0); }, Number(args[0] || 10000));
  client.on("connect", () => client.subscribe("spBv1.0/#", { qos: 1 }, () => console.log("ready")));
  client.on("message", (topic, message) => {
    if (topic.startsWith("spBv1.0/STATE/")) {
      console.log(JSON.stringify({ topic, state: message.toString() }));
      return;
    }
    let p;
    try { p = sp.decodePayload(message); } catch (e) { console.log(JSON.stringify({ topic, error: e.message })); return; }
    const metrics = (p.metrics || []).map((m) => ({ name: m.name, alias: m.alias === undefined ? undefined : String(BigInt.asUintN(64, (BigInt(m.alias.high >>> 0) << 32n) | BigInt(m.alias.low >>> 0))), type: m.type, value: num(m.value), isNull: m.isNull || undefined }));
    console.log(JSON.stringify({ topic, seq: num(p.seq), timestamp: num(p.timestamp), metrics }));
  });
} else if (command === "send") {
  const [topic, json] = args;
  client.on("connect", () => {
    const metrics = JSON.parse(json).map((m) => (m.alias !== undefined ? { ...m, alias: BigInt(m.alias) } : m));
    // sparkplug-payload takes a Long-like alias; a number fits the small ones, the
    // rest go as {low, high}.
    for (const m of metrics) if (typeof m.alias === "bigint") m.alias = { low: Number(m.alias & 0xffffffffn) | 0, high: Number(m.alias >> 32n) | 0, unsigned: true };
    client.publish(topic, sp.encodePayload({ timestamp: Date.now(), metrics }), { qos: 1 }, () => {
      console.log("sent");
      client.end(false, {}, () => process.exit(0));
    });
  });
} else if (command === "state") {
  const [host, online] = args;
  client.on("connect", () => {
    client.publish("spBv1.0/STATE/" + host, JSON.stringify({ online: online === "1", timestamp: Date.now() }),
      { qos: 1, retain: true }, () => { console.log("sent"); client.end(false, {}, () => process.exit(0)); });
  });
} else {
  console.log("error unknown command");
  process.exit(2);
}
