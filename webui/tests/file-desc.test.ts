// The app's message types against protoc's own reading of the schema files:
// the plain descriptors that gen-proto writes must describe the same types.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { create, createFileRegistry, fromBinary, toBinary, type DescField, type DescMessage } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { file_grpc_service } from "../src/gen/grpc_service_pb";
import { file_status } from "../src/gen/status_pb";
import { file_transport } from "../src/gen/transport_pb";
import { fileDescPlain } from "../src/proto/file-desc";

const protoDir = resolve(__dirname, "..", "..", "proto");

function protocRegistry() {
  const dir = mkdtempSync(join(tmpdir(), "tunlab-desc-"));
  try {
    const out = join(dir, "set.pb");
    execFileSync(process.env.PROTOC || "protoc", [
      `--proto_path=${protoDir}`,
      `--descriptor_set_out=${out}`,
      "--include_imports",
      "grpc_service.proto",
      "transport.proto",
      "status.proto",
    ]);
    return createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(out)));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const fieldShape = (f: DescField) => ({
  name: f.name,
  number: f.number,
  localName: f.localName,
  jsonName: f.jsonName,
  kind: f.fieldKind,
  scalar: f.scalar,
  listKind: f.fieldKind === "list" ? f.listKind : undefined,
  mapKey: f.fieldKind === "map" ? f.mapKey : undefined,
  mapKind: f.fieldKind === "map" ? f.mapKind : undefined,
  message: f.message?.typeName,
  enum: f.enum?.typeName,
  packed: f.fieldKind === "list" ? f.packed : undefined,
  presence: f.presence,
  oneof: f.oneof?.name,
});
const messageShape = (m: DescMessage) => ({ typeName: m.typeName, fields: m.fields.map(fieldShape) });

describe("plain schema descriptors", () => {
  const want = protocRegistry();
  const files = [file_grpc_service, file_transport, file_status];

  it.each(files.map((f) => [f.name, f] as const))("%s describes what protoc reads", (_name, file) => {
    const ref = want.getFile(file.proto.name)!;
    expect(file.messages.map(messageShape)).toEqual(ref.messages.map(messageShape));
    // Nested types (map entries among them) and enums at every level.
    const nested = (ms: DescMessage[]): DescMessage[] => ms.flatMap((m) => [m, ...nested(m.nestedMessages)]);
    expect(nested(file.messages).map(messageShape)).toEqual(nested(ref.messages).map(messageShape));
    const enums = (f: typeof file) =>
      [...f.enums, ...nested(f.messages).flatMap((m) => m.nestedEnums)].map((e) => ({
        typeName: e.typeName,
        values: e.values.map((v) => [v.name, v.number]),
      }));
    expect(enums(file)).toEqual(enums(ref));
    const services = (f: typeof file) =>
      f.services.map((s) => ({
        typeName: s.typeName,
        methods: s.methods.map((m) => [m.name, m.methodKind, m.input.typeName, m.output.typeName]),
      }));
    expect(services(file)).toEqual(services(ref));
    expect(file.dependencies.map((d) => d.name)).toEqual(ref.dependencies.map((d) => d.name));
  });

  it("messages encoded with one read back with the other", () => {
    const ours = file_grpc_service.messages.find((m) => m.name === "StatsUpdate")!;
    const theirs = want.getMessage("StatsUpdate")!;
    const msg = create(ours, { tunnels: { 7: { totalUl: 5n, connections: 2 } } } as never);
    expect(toBinary(theirs, fromBinary(theirs, toBinary(ours, msg)))).toEqual(toBinary(ours, msg));
    expect(toBinary(ours, msg).length).toBeGreaterThan(2);
  });

  it("defaults stay unset, as a decoded descriptor keeps them", () => {
    const f = fileDescPlain({
      name: "t.proto",
      syntax: "proto3",
      messageType: [{ name: "T", field: [{ name: "some_value", number: 1, label: 1, type: 9 }] }],
    });
    const field = f.messages[0].fields[0];
    expect([field.localName, field.jsonName, field.fieldKind, field.oneof]).toEqual([
      "someValue",
      "someValue",
      "scalar",
      undefined,
    ]);
    expect(Object.prototype.hasOwnProperty.call(field.proto, "defaultValue")).toBe(false);
  });
});
