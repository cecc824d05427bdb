// Sequential single-node Reads: each Read is sent only when the previous answer is in, so
// every figure is one request's round trip (client, network and the server's wait until it
// looks at the request). Prints one line:
//   "reads\t<count>\tmedian <ms>\tp90 <ms>\tmax <ms>\t<last status name>"
//   node read_median.js <endpoint> <nodeId> [count]   (default 300, after 20 untimed)
"use strict";
const { opcua, withTimeout, makeClient } = require("../../tests/interop/lib/harness");

const [endpoint, nodeId, countText] = process.argv.slice(2);
const count = Number(countText || 300);

async function main() {
  const client = makeClient({ applicationName: "ZelReadBench" });
  await withTimeout(client.connect(endpoint), 30000, "connect");
  const session = await withTimeout(client.createSession(), 30000, "createSession");
  const read = () => withTimeout(session.read({ nodeId, attributeId: opcua.AttributeIds.Value }), 10000, "read");
  for (let i = 0; i < 20; ++i) await read();  // the connection and the server warm up
  const ms = [];
  let last = "none";
  for (let i = 0; i < count; ++i) {
    const t0 = process.hrtime.bigint();
    const dv = await read();
    ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
    last = dv.statusCode.name;
  }
  ms.sort((a, b) => a - b);
  const at = (q) => ms[Math.min(ms.length - 1, Math.floor(q * ms.length))].toFixed(2);
  console.log(`reads\t${count}\tmedian ${at(0.5)}\tp90 ${at(0.9)}\tmax ${ms[ms.length - 1].toFixed(2)}\t${last}`);
  await session.close();
  await client.disconnect();
}

main().then(() => process.exit(0), (e) => { console.log("error " + e.message.split("\n")[0]); process.exit(1); });
