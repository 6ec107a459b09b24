// A loopback stand-in for the policy service: records requests, answers via a handler, and
// signs its answers with its own key as the real service does (unless told not to).
import crypto from "node:crypto";
import http from "node:http";
import { signingText } from "../dist/decision-signature.js";

export async function startFakeService(handler, { sign = true, port: wanted = 0 } = {}) {
  const requests = [];
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
  const decisionKey = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url").toString("base64");
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", async () => {
      const rec = { method: req.method, url: req.url, headers: req.headers, body: body ? JSON.parse(body) : undefined };
      requests.push(rec);
      const [status, json] = (await handler(rec)) ?? [404, { error: "not found" }];
      const text = JSON.stringify(json);
      const headers = { "Content-Type": "application/json" };
      if (sign) {
        const signature = crypto.sign(null, Buffer.from(signingText(req.method, req.url, body, text)), privateKey);
        headers["X-Velmoran-Signature"] = signature.toString("base64");
      }
      res.writeHead(status, headers);
      res.end(text);
    });
  });
  await new Promise((r) => server.listen(wanted, "127.0.0.1", r));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    decisionKey,
    requests,
    close: () =>
      new Promise((r) => {
        server.closeAllConnections();
        server.close(r);
      }),
  };
}
