// Draws the PNG icons (the same arch as public/icon.svg) without any image
// library: a signed-distance test per pixel, written as an RGBA PNG.
import { deflateSync } from "node:zlib";
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const pub = join(dirname(fileURLToPath(import.meta.url)), "..", "public");

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

// The colour at a point of the 64-unit design space; a maskable icon fills
// the square and keeps the arch inside the safe zone.
function color(x, y, maskable) {
  const r = 14;
  const cx = Math.min(Math.max(x, r), 64 - r);
  const cy = Math.min(Math.max(y, r), 64 - r);
  const inBg = maskable || Math.hypot(x - cx, y - cy) <= r;
  if (!inBg) return [0, 0, 0, 0];
  // scale the arch towards the centre for the maskable safe zone
  const s = maskable ? 0.8 : 1;
  const ax = 32 + (x - 32) / s;
  const ay = 32 + (y - 32) / s;
  const d = Math.hypot(ax - 32, ay - 32);
  if (Math.hypot(ax - 32, ay - 42) <= 5) return [0x9c, 0xf0, 0xc0, 255];
  const inArch =
    ay <= 48 && ((ay >= 32 && ((ax >= 12 && ax <= 21) || (ax >= 43 && ax <= 52))) || (ay < 32 && d <= 20 && d >= 11));
  return inArch ? [255, 255, 255, 255] : [0x1f, 0x6f, 0xeb, 255];
}

function png(size, maskable = false) {
  const ss = 4; // supersampling for smooth edges
  const rows = [];
  for (let py = 0; py < size; py++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let px = 0; px < size; px++) {
      const acc = [0, 0, 0, 0];
      for (let sy = 0; sy < ss; sy++)
        for (let sx = 0; sx < ss; sx++) {
          const c = color(((px + (sx + 0.5) / ss) / size) * 64, ((py + (sy + 0.5) / ss) / size) * 64, maskable);
          for (let i = 0; i < 3; i++) acc[i] += c[i] * c[3];
          acc[3] += c[3];
        }
      const a = acc[3] / (ss * ss);
      for (let i = 0; i < 3; i++) row[1 + px * 4 + i] = acc[3] ? Math.round(acc[i] / acc[3]) : 0;
      row[1 + px * 4 + 3] = Math.round(a);
    }
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// An .ico holding one PNG image, which every current browser reads.
function ico(pngData, size) {
  const head = Buffer.alloc(6 + 16);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(1, 4);
  head.writeUInt8(size, 6);
  head.writeUInt8(size, 7);
  head.writeUInt16LE(1, 10);
  head.writeUInt16LE(32, 12);
  head.writeUInt32LE(pngData.length, 14);
  head.writeUInt32LE(22, 18);
  return Buffer.concat([head, pngData]);
}

writeFileSync(join(pub, "icon-192.png"), png(192));
writeFileSync(join(pub, "icon-512.png"), png(512));
writeFileSync(join(pub, "icon-maskable-512.png"), png(512, true));
writeFileSync(join(pub, "favicon.ico"), ico(png(32), 32));
