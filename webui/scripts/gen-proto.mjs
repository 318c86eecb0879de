// Generates the TypeScript messages from the daemon's schema files, so the
// app never carries a hand-written copy of a message type.
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync, existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const protoDir = resolve(root, "..", "proto");
const out = join(root, "src", "gen");
const plugin = join(root, "node_modules", ".bin", "protoc-gen-es");
const protoc = process.env.PROTOC || "protoc";

if (!existsSync(plugin)) {
  console.error("gen-proto: protoc-gen-es is missing; run npm ci first");
  process.exit(1);
}
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
execFileSync(
  protoc,
  [
    `--proto_path=${protoDir}`,
    `--plugin=protoc-gen-es=${plugin}`,
    `--es_out=${out}`,
    "--es_opt=target=ts,import_extension=none",
    "grpc_service.proto",
    "transport.proto",
    "status.proto",
  ],
  { stdio: "inherit" },
);
