import { describe, expect, it } from "vitest";
import { webcrypto } from "node:crypto";
import {
  buildResponse,
  hmacSha256Fallback,
  parseChallenge,
  proveChallenge,
  sha256,
  toHex,
} from "../src/proto/handshake";

// Computed with Python: hmac.new(key.encode(), msg.encode(), hashlib.sha256).hexdigest()
const VECTORS: Array<[string, string, string]> = [
  [
    "correct horse battery",
    "q0HlQ9yJjvJ4m2nAqv6v2b5y5gIhwzjTq9e3Q8nRrKk=",
    "1736d8d9acfa9c2da0ce9b83f03804513404782a154af490cd7dbb8f7e0feb92",
  ],
  [
    "密码密码密码密码",
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
    "fed703d87d9a2dfe818672e1d684ad5bc15cce35e8fa6a8697a38a67c5f441ee",
  ],
  // a key longer than the 64-byte block is hashed first
  ["k".repeat(100), "x", "8c1858bff6cf9cb73708b4b54f43bca6e1b8b4c3380760dc009001b265b64c6f"],
];

const enc = new TextEncoder();

describe("challenge proof", () => {
  it.each(VECTORS)("WebCrypto proof for %s", async (key, msg, want) => {
    if (!globalThis.crypto) (globalThis as { crypto?: unknown }).crypto = webcrypto;
    expect(await proveChallenge(key, msg)).toBe(want);
  });

  it.each(VECTORS)("fallback HMAC for %s", (key, msg, want) => {
    expect(toHex(hmacSha256Fallback(enc.encode(key), enc.encode(msg)))).toBe(want);
  });

  it("fallback SHA-256 across padding boundaries", async () => {
    for (const n of [0, 55, 56, 63, 64, 65, 119, 120, 1000]) {
      const data = new Uint8Array(n).map((_, i) => (i * 7) & 0xff);
      const want = new Uint8Array(await webcrypto.subtle.digest("SHA-256", data));
      expect(toHex(sha256(data)), `length ${n}`).toBe(toHex(want));
    }
  });

  it("answers only a zelk-1 challenge", async () => {
    const [key, msg, want] = VECTORS[0];
    const answer = await buildResponse(key, JSON.stringify({ v: "zelk-1-challenge", token: msg }));
    expect(JSON.parse(answer!)).toEqual({ v: "zelk-1-response", token: want });
    expect(parseChallenge('{"v":"zelk-1-response","token":"x"}')).toBeNull();
    expect(parseChallenge('{"v":"zelk-1-challenge"}')).toBeNull();
    expect(parseChallenge("not json")).toBeNull();
  });
});
