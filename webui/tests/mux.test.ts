import { describe, expect, it } from "vitest";
import { create, fromBinary, toBinary } from "@bufbuild/protobuf";
import { MuxSchema, type Mux_Control } from "../src/gen/transport_pb";
import { LoginRequestSchema } from "../src/gen/grpc_service_pb";
import { closeError, decodeFrame, encodeNew, hasClose, hasData, RpcError } from "../src/proto/mux";

describe("mux frames", () => {
  it("a New frame names the service and method and carries the request", () => {
    const req = toBinary(LoginRequestSchema, create(LoginRequestSchema, { token: "abc" }));
    const f = fromBinary(MuxSchema, encodeNew(7, "Login", req));
    expect(f.ctl).toBe(1);
    expect(f.id).toBe(7);
    expect(f.serviceCode).toBe("TunlabService");
    expect(f.methodMessage).toBe("Login");
    expect(fromBinary(LoginRequestSchema, f.payload).token).toBe("abc");
  });

  it("ids use the full uint32 range", () => {
    expect(decodeFrame(encodeNew(0xffffffff, "X", new Uint8Array())).id).toBe(0xffffffff);
  });

  it.each([
    [1, false, false],
    [2, false, true],
    [4, true, false],
    [6, true, true],
  ])("ctl %i: data=%s close=%s", (ctl, data, close) => {
    const f = decodeFrame(toBinary(MuxSchema, create(MuxSchema, { ctl: ctl as Mux_Control, id: 3 })));
    expect(f.ctl).toBe(ctl);
    expect(hasData(f)).toBe(data);
    expect(hasClose(f)).toBe(close);
  });

  it("closing status", () => {
    const ok = create(MuxSchema, { ctl: 2, serviceCode: "OK" });
    expect(closeError(ok)).toBeNull();
    const bad = create(MuxSchema, { ctl: 2, serviceCode: "Unknown", methodMessage: "用户未登录" });
    const err = closeError(bad)!;
    expect(err).toBeInstanceOf(RpcError);
    expect([err.code, err.message]).toEqual(["Unknown", "用户未登录"]);
  });

  it("skips unknown fields and rejects garbage", () => {
    // field 9 (varint 1) then id=5
    expect(decodeFrame(new Uint8Array([0x48, 0x01, 0x10, 0x05])).id).toBe(5);
    expect(() => decodeFrame(new Uint8Array([0x12, 0x10, 0x01]))).toThrow();
  });
});
