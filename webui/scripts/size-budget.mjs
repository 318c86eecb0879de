// Prints the gzip size of the built app and fails above the budget: the
// daemon embeds these files and small routers carry the executable.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { gzipSync } from "node:zlib";
import { dirname } from "node:path";
import { fileURLToPath } from "node:url";

const BUDGET = 200 * 1024;
const dist = join(dirname(fileURLToPath(import.meta.url)), "..", "dist");

function walk(dir) {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? walk(p) : [p];
  });
}

let total = 0;
for (const f of walk(dist).sort()) {
  const gz = gzipSync(readFileSync(f), { level: 9 }).length;
  total += gz;
  console.log(`${String(gz).padStart(8)}  ${relative(dist, f)}`);
}
console.log(`${String(total).padStart(8)}  total gzip bytes (budget ${BUDGET})`);
if (total > BUDGET) {
  console.error(`size-budget: ${total} bytes gzip exceeds the budget of ${BUDGET}`);
  process.exit(1);
}
