// Generates the TypeScript messages from the daemon's schema files, so the
// app never carries a hand-written copy of a message type.
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync, existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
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

// The generator embeds each file's descriptor encoded, and decoding that at
// run time pulls descriptor.proto's own descriptor into the app. Write the
// decoded descriptor as a plain object instead (src/proto/file-desc.ts builds
// it back); src/gen stays the only place the schema is copied to.
const { fromBinary } = await import("@bufbuild/protobuf");
const { base64Decode } = await import("@bufbuild/protobuf/wire");
const { FileDescriptorProtoSchema } = await import("@bufbuild/protobuf/wkt");
const dropEmpty = (key, value) =>
  key === "$typeName" || (Array.isArray(value) && value.length === 0) ? undefined : value;
for (const name of readdirSync(out).filter((n) => n.endsWith("_pb.ts"))) {
  const path = join(out, name);
  let src = readFileSync(path, "utf8");
  let found = 0;
  src = src.replace(/\bfileDesc\("([A-Za-z0-9+/=]+)"/g, (_m, b64) => {
    found++;
    const proto = fromBinary(FileDescriptorProtoSchema, base64Decode(b64));
    return `fileDescPlain(${JSON.stringify(proto, dropEmpty)}`;
  });
  if (found !== 1) {
    console.error(`gen-proto: expected one embedded descriptor in ${name}, found ${found}`);
    process.exit(1);
  }
  src = src
    .replace(/\bfileDesc, /, "")
    .replace(
      /(import type \{ Message \} from "@bufbuild\/protobuf";)/,
      `$1\nimport { fileDescPlain } from "../proto/file-desc";`,
    );
  writeFileSync(path, src);
}
