import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { create, fromBinary, toBinary } from "@bufbuild/protobuf";
import { MuxSchema, type Mux, type Mux_Control } from "../src/gen/transport_pb";
import { LogSchema, LoginRequestSchema, SoftwareUpdateSchema, TunlabService } from "../src/gen/grpc_service_pb";
import { MuxClient, type SocketLike } from "../src/proto/client";
import { hmacSha256Fallback, toHex } from "../src/proto/handshake";
import { RpcError } from "../src/proto/mux";
import { TunlabStatus } from "../src/gen/status_pb";

const PASSWORD = "p4ssw0rd-long";
const CHALLENGE = "Q".repeat(43) + "=";

class FakeSocket implements SocketLike {
  binaryType = "blob";
  sent: Array<string | Uint8Array> = [];
  closedWith: number | null = null;
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: { code: number; reason: string }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {}
  send(data: string | Uint8Array) {
    this.sent.push(data);
  }
  close(code?: number) {
    this.closedWith = code ?? 1000;
  }

  // daemon side
  open() {
    this.onopen?.({});
  }
  challenge() {
    this.onmessage?.({ data: JSON.stringify({ v: "zelk-1-challenge", token: CHALLENGE }) });
  }
  frames(): Mux[] {
    return this.sent.filter((d) => typeof d !== "string").map((d) => fromBinary(MuxSchema, d as Uint8Array));
  }
  reply(init: Parameters<typeof create<typeof MuxSchema>>[1]) {
    const bytes = toBinary(MuxSchema, create(MuxSchema, init));
    this.onmessage?.({ data: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) });
  }
  drop(code = 1006) {
    this.onclose?.({ code, reason: "" });
  }
}

let sockets: FakeSocket[];
let clients: MuxClient[] = [];
function newClient() {
  const c = new MuxClient({
    url: "ws://localhost:7102/launcher/control",
    password: PASSWORD,
    factory: (url, protocols) => {
      const s = new FakeSocket(url, protocols);
      sockets.push(s);
      return s;
    },
    backoffMs: [100, 200, 400],
    reopenMs: 50,
  });
  clients.push(c);
  return c;
}

async function connected(c: MuxClient): Promise<FakeSocket> {
  c.start();
  const s = sockets[sockets.length - 1];
  s.open();
  s.challenge();
  await vi.waitFor(() => expect(c.state.status).toBe("open"));
  return s;
}

beforeEach(() => {
  sockets = [];
});

afterEach(() => {
  for (const c of clients) c.stop();
  clients = [];
  vi.useRealTimers();
});

describe("handshake", () => {
  it("answers the challenge with the hex proof and the subprotocol", async () => {
    const c = newClient();
    const s = await connected(c);
    expect(s.protocols).toEqual(["tunlab-launcher-grpc"]);
    expect(s.binaryType).toBe("arraybuffer");
    const want = toHex(hmacSha256Fallback(new TextEncoder().encode(PASSWORD), new TextEncoder().encode(CHALLENGE)));
    expect(JSON.parse(s.sent[0] as string)).toEqual({ v: "zelk-1-response", token: want });
  });

  it("close 1008 is a wrong password and is not retried", async () => {
    vi.useFakeTimers();
    const c = newClient();
    const s = await connected(c);
    s.drop(1008);
    expect(c.state).toMatchObject({ status: "stopped", problem: "wrong-password" });
    vi.advanceTimersByTime(10_000);
    expect(sockets).toHaveLength(1);
  });

  it("a first message that is no challenge closes with 1002", async () => {
    const c = newClient();
    c.start();
    sockets[0].open();
    sockets[0].onmessage?.({ data: '{"v":"other"}' });
    await vi.waitFor(() => expect(c.state.problem).toBe("protocol"));
    expect(sockets[0].closedWith).toBe(1002);
  });

  it("an unreachable daemon is retried with growing delays", () => {
    vi.useFakeTimers();
    const c = newClient();
    c.start();
    sockets[0].drop(1006);
    expect(c.state).toMatchObject({ status: "waiting", problem: "unreachable", retryMs: 100 });
    vi.advanceTimersByTime(100);
    expect(sockets).toHaveLength(2);
    sockets[1].drop(1006);
    expect(c.state.retryMs).toBe(200);
    vi.advanceTimersByTime(200);
    sockets[2].drop(1006);
    vi.advanceTimersByTime(400);
    sockets[3].drop(1006);
    expect(c.state.retryMs).toBe(400); // capped at the last step
  });

  it("the default back-off stays short, and says when the next try is due", () => {
    vi.useFakeTimers({ now: 50_000 });
    const c = new MuxClient({
      url: "ws://h/launcher/control",
      password: PASSWORD,
      factory: (u, p) => {
        const s = new FakeSocket(u, p);
        sockets.push(s);
        return s;
      },
    });
    clients.push(c);
    c.start();
    const delays: number[] = [];
    for (let i = 0; i < 8; i++) {
      sockets[i].drop(1006);
      delays.push(c.state.retryMs);
      expect(c.state.retryAt).toBe(Date.now() + c.state.retryMs);
      vi.advanceTimersByTime(c.state.retryMs);
    }
    expect(Math.max(...delays)).toBe(10_000);
  });

  it("retrying now skips the wait", () => {
    vi.useFakeTimers();
    const c = newClient();
    c.start();
    sockets[0].drop(1006);
    c.retryNow();
    expect(sockets).toHaveLength(2);
    expect(c.state.status).toBe("connecting");
  });
});

describe("calls", () => {
  it("a unary call resolves with the Data|Close reply on its id", async () => {
    const c = newClient();
    const s = await connected(c);
    const p = c.call(TunlabService.method.checkUpdate, {});
    const [f] = s.frames();
    expect([f.ctl, f.serviceCode, f.methodMessage]).toEqual([1, "TunlabService", "CheckUpdate"]);
    s.reply({
      ctl: 6 as Mux_Control,
      id: f.id,
      serviceCode: "OK",
      payload: toBinary(SoftwareUpdateSchema, create(SoftwareUpdateSchema, { serviceVersion: "3.1.9" })),
    });
    expect((await p).serviceVersion).toBe("3.1.9");
  });

  it("a call of the status service names that service", async () => {
    const c = newClient();
    const s = await connected(c);
    // Never answered: the client's stop at the end of the test fails it.
    const pending = c.call(TunlabStatus.method.listTunnels, {}).catch((e: unknown) => e);
    const [f] = s.frames();
    expect([f.serviceCode, f.methodMessage]).toEqual(["TunlabStatus", "ListTunnels"]);
    c.stop();
    expect(await pending).toBeInstanceOf(RpcError);
  });

  it("interleaved calls are matched by id; a Close with status rejects", async () => {
    const c = newClient();
    const s = await connected(c);
    const login = c.call(TunlabService.method.login, { token: "k" });
    const logout = c.call(TunlabService.method.logout, {});
    const [f1, f2] = s.frames();
    expect(f1.id).not.toBe(f2.id);
    expect(fromBinary(LoginRequestSchema, f1.payload).token).toBe("k");
    s.reply({ ctl: 2, id: f2.id, serviceCode: "OK" });
    s.reply({ ctl: 2, id: f1.id, serviceCode: "Unknown", methodMessage: "访问密钥无效" });
    await expect(logout).resolves.toBeDefined();
    const err = await login.catch((e) => e);
    expect(err).toBeInstanceOf(RpcError);
    expect([err.code, err.message]).toEqual(["Unknown", "访问密钥无效"]);
  });

  it("calls fail at once while not connected, and pending ones fail on a drop", async () => {
    const c = newClient();
    await expect(c.call(TunlabService.method.logout, {})).rejects.toMatchObject({ code: "Unavailable" });
    const s = await connected(c);
    const p = c.call(TunlabService.method.logout, {});
    s.drop();
    await expect(p).rejects.toMatchObject({ code: "Unavailable" });
    expect(c.state.problem).toBe("dropped");
  });
});

describe("streams", () => {
  it("delivers Data frames, ends on an error Close and is then not reopened", async () => {
    const c = newClient();
    const s = await connected(c);
    const got: string[] = [];
    const errors: RpcError[] = [];
    c.stream(
      TunlabService.method.streamLog,
      {},
      {
        onMessage: (m) => got.push(m.data),
        onError: (e) => errors.push(e),
      },
    );
    const [f] = s.frames();
    expect(f.methodMessage).toBe("StreamLog");
    for (const data of ["a", "b"]) {
      s.reply({ ctl: 4, id: f.id, serviceCode: "OK", payload: toBinary(LogSchema, create(LogSchema, { data })) });
    }
    s.reply({
      ctl: 4,
      id: f.id + 100,
      serviceCode: "OK",
      payload: toBinary(LogSchema, create(LogSchema, { data: "other id" })),
    });
    s.reply({ ctl: 2, id: f.id, serviceCode: "Unknown", methodMessage: "method not available for remote management" });
    expect(got).toEqual(["a", "b"]);
    expect(errors.map((e) => e.message)).toEqual(["method not available for remote management"]);
    s.drop();
    await new Promise((r) => setTimeout(r, 150));
    const s2 = sockets[1];
    s2.open();
    s2.challenge();
    await vi.waitFor(() => expect(c.state.status).toBe("open"));
    expect(s2.frames()).toHaveLength(0);
  });

  it("reconnecting resubscribes every live stream with a reset first", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const c = newClient();
    const s = await connected(c);
    const events: string[] = [];
    c.stream(
      TunlabService.method.streamTunnels,
      {},
      { onMessage: () => events.push("msg"), onReset: () => events.push("reset") },
    );
    const cancelled = c.stream(TunlabService.method.streamStats, {}, { onMessage: () => events.push("stats") });
    cancelled.cancel();
    const [f] = s.frames();
    s.reply({ ctl: 4, id: f.id, serviceCode: "OK", payload: new Uint8Array() });
    s.drop();
    vi.advanceTimersByTime(100);
    const s2 = sockets[1];
    s2.open();
    s2.challenge();
    await vi.waitFor(() => expect(c.state.status).toBe("open"));
    const again = s2.frames();
    expect(again.map((x) => x.methodMessage)).toEqual(["StreamTunnels"]);
    expect(again[0].id).not.toBe(f.id);
    s2.reply({ ctl: 4, id: f.id, serviceCode: "OK", payload: new Uint8Array() }); // stale id: ignored
    s2.reply({ ctl: 4, id: again[0].id, serviceCode: "OK", payload: new Uint8Array() });
    expect(events).toEqual(["reset", "msg", "reset", "msg"]);
  });

  it("a stream the daemon ends cleanly is reopened while connected", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const c = newClient();
    const s = await connected(c);
    c.stream(TunlabService.method.streamUpdate, {}, { onMessage: () => {} });
    const [f] = s.frames();
    s.reply({ ctl: 2, id: f.id, serviceCode: "OK" });
    expect(s.frames()).toHaveLength(1);
    vi.advanceTimersByTime(50);
    expect(s.frames().map((x) => x.methodMessage)).toEqual(["StreamUpdate", "StreamUpdate"]);
  });

  it("a reply resets the back-off after a reconnect", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const c = newClient();
    c.start();
    sockets[0].drop();
    vi.advanceTimersByTime(100);
    sockets[1].drop();
    vi.advanceTimersByTime(200);
    const s = sockets[2];
    s.open();
    s.challenge();
    await vi.waitFor(() => expect(c.state.status).toBe("open"));
    c.stream(TunlabService.method.streamLog, {}, { onMessage: () => {} });
    expect(c.state).toMatchObject({ problem: "unreachable", verified: false });
    s.reply({ ctl: 4, id: s.frames()[0].id, serviceCode: "OK", payload: new Uint8Array() });
    expect(c.state).toMatchObject({ problem: null, verified: true });
    s.drop();
    expect(c.state.retryMs).toBe(100);
  });
});
