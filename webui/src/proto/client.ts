// The control connection: the password challenge, then TunlabService calls
// multiplexed over one WebSocket. Streams are subscriptions that survive
// reconnects: each is reopened on the next connection, and its owner is told
// first so it can drop what the fresh snapshot will send again.
import {
  create,
  fromBinary,
  toBinary,
  type DescMessage,
  type DescMethod,
  type MessageInitShape,
  type MessageShape,
} from "@bufbuild/protobuf";
import { buildResponse } from "./handshake";
import { closeError, decodeFrame, encodeNew, hasClose, hasData, RpcError } from "./mux";

export const SUBPROTOCOL = "tunlab-launcher-grpc";
/** The error text of calls whose connection ended before their answer came. */
export const CONNECTION_LOST = "connection lost";

/** The part of the browser's WebSocket the client uses; tests pass a fake. */
export interface SocketLike {
  binaryType: string;
  send(data: string | Uint8Array): void;
  close(code?: number, reason?: string): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: { code: number; reason: string }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}
export type SocketFactory = (url: string, protocols: string[]) => SocketLike;

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export type ConnStatus = "idle" | "connecting" | "authenticating" | "open" | "waiting" | "stopped";
/** Why the last connection ended; "wrong-password" stops retrying. */
export type ConnProblem = "wrong-password" | "unreachable" | "dropped" | "protocol" | null;

export interface ConnState {
  status: ConnStatus;
  problem: ConnProblem;
  /** Delay before the next attempt while status is "waiting". */
  retryMs: number;
  /** When that attempt is due (the clock's milliseconds), for a live countdown; 0 when none is. */
  retryAt: number;
  /** A frame has arrived on this connection, which proves the password. */
  verified: boolean;
}

export interface ClientOptions {
  url: string;
  password: string;
  factory?: SocketFactory;
  timers?: Timers;
  backoffMs?: number[];
  /** How long a stream that the daemon ended cleanly waits before it is reopened. */
  reopenMs?: number;
  now?: () => number;
}

type UnaryMethod<I extends DescMessage, O extends DescMessage> = DescMethod & {
  methodKind: "unary";
  input: I;
  output: O;
};
type StreamMethod<I extends DescMessage, O extends DescMessage> = DescMethod & {
  methodKind: "server_streaming";
  input: I;
  output: O;
};

export interface StreamHandlers<T> {
  onMessage(msg: T): void;
  /** Called before every (re)opening: the daemon starts again with its snapshot. */
  onReset?(): void;
  /** The daemon refused or failed the stream; it is not reopened. */
  onError?(err: RpcError): void;
}

export interface Subscription {
  cancel(): void;
}

interface StreamSub {
  method: DescMethod;
  payload: Uint8Array;
  handlers: StreamHandlers<unknown>;
  active: boolean;
}

type Pending =
  | { kind: "unary"; output: DescMessage; value?: unknown; resolve(v: unknown): void; reject(e: Error): void }
  | { kind: "stream"; sub: StreamSub };

// Short enough that a daemon that is back (a restart, an update) is found within seconds.
const DEFAULT_BACKOFF = [1000, 2000, 4000, 8000, 10000];
const CLOSE_PROTOCOL = 1002;
const CLOSE_POLICY = 1008;

const defaultTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class MuxClient {
  private readonly opts: Required<ClientOptions>;
  private sock: SocketLike | null = null;
  private generation = 0;
  private nextId = 1;
  private attempt = 0;
  private retryTimer: unknown = null;
  private readonly pending = new Map<number, Pending>();
  private readonly subs = new Set<StreamSub>();
  private readonly listeners = new Set<(s: ConnState) => void>();
  private st: ConnState = { status: "idle", problem: null, retryMs: 0, retryAt: 0, verified: false };

  constructor(opts: ClientOptions) {
    this.opts = {
      factory: (url, protocols) => new WebSocket(url, protocols) as unknown as SocketLike,
      timers: defaultTimers,
      backoffMs: DEFAULT_BACKOFF,
      reopenMs: 1000,
      now: Date.now,
      ...opts,
    };
  }

  get state(): ConnState {
    return this.st;
  }

  onState(cb: (s: ConnState) => void): () => void {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  }

  start(): void {
    if (this.st.status === "stopped") return;
    this.connect();
  }

  /** Ends the connection for good; pending calls fail. */
  stop(): void {
    this.cancelRetry();
    this.generation++;
    const s = this.sock;
    this.sock = null;
    this.failPending();
    this.setState({ status: "stopped", problem: null, retryMs: 0, retryAt: 0, verified: false });
    s?.close(1000, "");
  }

  /** Skips the rest of a back-off wait. */
  retryNow(): void {
    if (this.st.status === "waiting" || this.st.status === "idle") {
      this.cancelRetry();
      this.connect();
    }
  }

  call<I extends DescMessage, O extends DescMessage>(
    method: UnaryMethod<I, O>,
    req: MessageInitShape<I>,
  ): Promise<MessageShape<O>> {
    if (this.st.status !== "open") {
      return Promise.reject(new RpcError("Unavailable", "not connected"));
    }
    return new Promise((resolve, reject) => {
      const id = this.allocId();
      this.pending.set(id, {
        kind: "unary",
        output: method.output,
        resolve: resolve as (v: unknown) => void,
        reject,
      });
      this.send(encodeNew(id, method.name, toBinary(method.input, create(method.input, req)), method.parent.typeName));
    });
  }

  stream<I extends DescMessage, O extends DescMessage>(
    method: StreamMethod<I, O>,
    req: MessageInitShape<I>,
    handlers: StreamHandlers<MessageShape<O>>,
  ): Subscription {
    const sub: StreamSub = {
      method,
      payload: toBinary(method.input, create(method.input, req)),
      handlers: handlers as StreamHandlers<unknown>,
      active: true,
    };
    this.subs.add(sub);
    if (this.st.status === "open") this.openStream(sub);
    return {
      cancel: () => {
        // The daemon cannot be told to end a stream; its frames are dropped.
        sub.active = false;
        this.subs.delete(sub);
        for (const [id, p] of this.pending) if (p.kind === "stream" && p.sub === sub) this.pending.delete(id);
      },
    };
  }

  private allocId(): number {
    const id = this.nextId;
    this.nextId = this.nextId >= 0xffffffff ? 1 : this.nextId + 1;
    return id;
  }

  private openStream(sub: StreamSub): void {
    const id = this.allocId();
    this.pending.set(id, { kind: "stream", sub });
    sub.handlers.onReset?.();
    this.send(encodeNew(id, sub.method.name, sub.payload, sub.method.parent.typeName));
  }

  private send(bytes: Uint8Array): void {
    try {
      this.sock?.send(bytes);
    } catch {
      // A socket that is closing drops the frame; its close event follows.
    }
  }

  private setState(s: ConnState): void {
    this.st = s;
    for (const cb of this.listeners) cb(s);
  }

  private cancelRetry(): void {
    if (this.retryTimer !== null) this.opts.timers.clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  private connect(): void {
    const gen = ++this.generation;
    let opened = false;
    let authenticated = false;
    this.setState({ status: "connecting", problem: this.st.problem, retryMs: 0, retryAt: 0, verified: false });
    let sock: SocketLike;
    try {
      sock = this.opts.factory(this.opts.url, [SUBPROTOCOL]);
    } catch {
      this.lost(gen, "unreachable");
      return;
    }
    this.sock = sock;
    sock.binaryType = "arraybuffer";
    sock.onopen = () => {
      if (gen !== this.generation) return;
      opened = true;
      this.setState({ ...this.st, status: "authenticating" });
    };
    sock.onmessage = (ev) => {
      if (gen !== this.generation) return;
      if (!authenticated) {
        authenticated = true;
        void this.answerChallenge(gen, sock, ev.data);
        return;
      }
      this.onFrame(ev.data);
    };
    sock.onerror = () => {
      // The close event that follows carries what is known.
    };
    sock.onclose = (ev) => {
      if (gen !== this.generation) return;
      let problem: ConnProblem = "dropped";
      if (ev.code === CLOSE_POLICY) problem = "wrong-password";
      else if (ev.code === CLOSE_PROTOCOL) problem = "protocol";
      else if (!opened) problem = "unreachable";
      this.lost(gen, problem);
    };
  }

  private async answerChallenge(gen: number, sock: SocketLike, data: unknown): Promise<void> {
    const answer = typeof data === "string" ? await buildResponse(this.opts.password, data) : null;
    if (gen !== this.generation) return;
    if (answer === null) {
      sock.close(CLOSE_PROTOCOL, "");
      this.lost(gen, "protocol");
      return;
    }
    sock.send(answer);
    // The daemon confirms nothing: a wrong proof shows as close code 1008.
    this.setState({ ...this.st, status: "open" });
    for (const sub of this.subs) if (sub.active) this.openStream(sub);
  }

  private onFrame(data: unknown): void {
    if (!(data instanceof ArrayBuffer) && !(data instanceof Uint8Array)) return;
    let frame;
    try {
      frame = decodeFrame(data instanceof Uint8Array ? data : new Uint8Array(data));
    } catch {
      return;
    }
    // Any reply proves the password, so later drops start the back-off afresh.
    this.attempt = 0;
    if (!this.st.verified) this.setState({ ...this.st, problem: null, verified: true });
    const p = this.pending.get(frame.id);
    if (!p) return;
    if (p.kind === "unary") {
      if (hasData(frame)) {
        try {
          p.value = fromBinary(p.output, frame.payload);
        } catch (e) {
          this.pending.delete(frame.id);
          p.reject(new RpcError("Internal", `bad response: ${String(e)}`));
          return;
        }
      }
      if (hasClose(frame)) {
        this.pending.delete(frame.id);
        const err = closeError(frame);
        if (err) p.reject(err);
        else p.resolve(p.value ?? create(p.output));
      }
      return;
    }
    this.onStreamFrame(frame.id, p.sub, frame);
  }

  private onStreamFrame(id: number, sub: StreamSub, frame: ReturnType<typeof decodeFrame>): void {
    if (hasData(frame)) {
      let msg: unknown;
      try {
        msg = fromBinary(sub.method.output, frame.payload);
      } catch {
        msg = undefined;
      }
      if (msg !== undefined && sub.active) sub.handlers.onMessage(msg);
    }
    if (!hasClose(frame)) return;
    this.pending.delete(id);
    const err = closeError(frame);
    if (err) {
      sub.active = false;
      this.subs.delete(sub);
      sub.handlers.onError?.(err);
      return;
    }
    // A clean end while the connection lives (the daemon's list was closed):
    // ask again a little later.
    const gen = this.generation;
    this.opts.timers.setTimeout(() => {
      if (gen === this.generation && sub.active && this.st.status === "open") this.openStream(sub);
    }, this.opts.reopenMs);
  }

  private failPending(): void {
    for (const [id, p] of this.pending) {
      if (p.kind === "unary") p.reject(new RpcError("Unavailable", CONNECTION_LOST));
      this.pending.delete(id);
    }
  }

  private lost(gen: number, problem: ConnProblem): void {
    if (gen !== this.generation) return;
    this.generation++;
    const s = this.sock;
    this.sock = null;
    if (s) {
      s.onopen = s.onmessage = s.onerror = s.onclose = null;
    }
    this.failPending();
    if (problem === "wrong-password") {
      this.setState({ status: "stopped", problem, retryMs: 0, retryAt: 0, verified: false });
      return;
    }
    const b = this.opts.backoffMs;
    const delay = b[Math.min(this.attempt, b.length - 1)];
    this.attempt++;
    this.setState({ status: "waiting", problem, retryMs: delay, retryAt: this.opts.now() + delay, verified: false });
    this.retryTimer = this.opts.timers.setTimeout(() => {
      this.retryTimer = null;
      this.connect();
    }, delay);
  }
}
