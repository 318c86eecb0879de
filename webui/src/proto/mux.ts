// Mux frames: one per WebSocket message, the calls of a connection
// interleaved by a client-chosen call number.
import { create, fromBinary, toBinary } from "@bufbuild/protobuf";
import { MuxSchema, Mux_Control, type Mux } from "../gen/transport_pb";

export const SERVICE_NAME = "TunlabService";

export const CTL_NEW = Mux_Control.New;
export const CTL_CLOSE = Mux_Control.Close;
export const CTL_DATA = Mux_Control.Data;

export function encodeNew(id: number, method: string, payload: Uint8Array, service = SERVICE_NAME): Uint8Array {
  return toBinary(
    MuxSchema,
    create(MuxSchema, {
      ctl: Mux_Control.New,
      id,
      payload,
      serviceCode: service,
      methodMessage: method,
    }),
  );
}

export function decodeFrame(bytes: Uint8Array): Mux {
  return fromBinary(MuxSchema, bytes);
}

/** Frames combine kinds as bits (a unary reply is Data|Close = 6). */
export function hasData(f: Mux): boolean {
  return (f.ctl & CTL_DATA) !== 0;
}

export function hasClose(f: Mux): boolean {
  return (f.ctl & CTL_CLOSE) !== 0;
}

/** A call that ended with a status other than "OK". */
export class RpcError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message || code);
    this.name = "RpcError";
  }
}

/** The error a closing frame carries, or null for "OK". */
export function closeError(f: Mux): RpcError | null {
  const code = f.serviceCode || "OK";
  return code === "OK" ? null : new RpcError(code, f.methodMessage);
}
