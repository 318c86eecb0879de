// Builds the descriptor of a schema file from the plain object that
// scripts/gen-proto.mjs writes in place of the generator's encoded one.
// Decoding the encoded form needs the runtime's own copy of descriptor.proto,
// which is larger than every one of our schema files together.
import { createFileRegistry, type DescFile } from "@bufbuild/protobuf";
import { protoCamelCase } from "@bufbuild/protobuf/reflect";

/** A descriptor message as written: only the fields that are set, lists left out when empty. */
export type Plain = { [key: string]: unknown };

interface Kind {
  typeName: string;
  /** Values of unset fields; they stay on the prototype, as a decoded message keeps them. */
  defaults: Plain;
  lists: string[];
  /** Which kind the messages of each list are. */
  children?: Record<string, Kind>;
}

const kind = (name: string, defaults: Plain, lists: string[], children?: Record<string, Kind>): Kind => ({
  typeName: `google.protobuf.${name}`,
  defaults,
  lists,
  children,
});

const enumValue = kind("EnumValueDescriptorProto", { name: "", number: 0 }, []);
const enumType = kind("EnumDescriptorProto", { name: "", visibility: 0 }, ["value", "reservedRange", "reservedName"], {
  value: enumValue,
});
const field = kind(
  "FieldDescriptorProto",
  {
    name: "",
    number: 0,
    label: 1,
    type: 1,
    typeName: "",
    extendee: "",
    defaultValue: "",
    oneofIndex: 0,
    jsonName: "",
    proto3Optional: false,
  },
  [],
);
const message: Kind = kind("DescriptorProto", { name: "", visibility: 0 }, [
  "field",
  "extension",
  "nestedType",
  "enumType",
  "extensionRange",
  "oneofDecl",
  "reservedRange",
  "reservedName",
]);
message.children = { field, extension: field, nestedType: message, enumType };
const method = kind(
  "MethodDescriptorProto",
  { name: "", inputType: "", outputType: "", clientStreaming: false, serverStreaming: false },
  [],
);
const service = kind("ServiceDescriptorProto", { name: "" }, ["method"], { method });
const file = kind(
  "FileDescriptorProto",
  { name: "", package: "", syntax: "", edition: 0 },
  [
    "dependency",
    "publicDependency",
    "weakDependency",
    "optionDependency",
    "messageType",
    "enumType",
    "service",
    "extension",
  ],
  { messageType: message, enumType, service, extension: field },
);

function build(k: Kind, plain: Plain): Plain {
  const out: Plain = Object.assign(Object.create(k.defaults) as Plain, plain, { $typeName: k.typeName });
  for (const list of k.lists) {
    const items = (plain[list] as Plain[] | undefined) ?? [];
    const child = k.children?.[list];
    out[list] = child ? items.map((p) => build(child, p)) : items.slice();
  }
  // The generator leaves out JSON names that follow from the field name.
  if (k === message) {
    for (const f of out.field as Plain[])
      if (!Object.prototype.hasOwnProperty.call(f, "jsonName")) f.jsonName = protoCamelCase(f.name as string);
  }
  return out;
}

/** The descriptor of one schema file; `imports` are the files it imports, already built. */
export function fileDescPlain(plain: Plain, imports?: DescFile[]): DescFile {
  const root = build(file, plain);
  root.dependency = imports?.map((f) => f.proto.name) ?? [];
  const reg = createFileRegistry(root as never, (name) => imports?.find((f) => f.proto.name === name));
  return reg.getFile(root.name as string)!;
}
