// @vitest-environment happy-dom
// The tunnel list with 200 tunnels and a full log (4096 records): one
// render of the list, sorted by state (the costliest order), and what one
// new record costs. The DOM here is happy-dom's, far slower than a
// browser's at creating elements: a first render's figure is mostly its. The "recomputed" cases are the way it was done before
// the health book: every tunnel's health read from the whole log, once per
// row and again inside the sort comparator.
import { bench, describe } from "vitest";
import { create } from "@bufbuild/protobuf";
import { render } from "preact";
import {
  LogSchema,
  Log_Category as C,
  Log_Level as L,
  TunnelSchema,
  Tunnel_State as S,
  type Log,
} from "../src/gen/grpc_service_pb";
import { state, type AppState } from "../src/app-state";
import { LOG_CAP, pushLog, type LogLine } from "../src/model";
import { HealthBook, tunnelHealth } from "../src/tunnel";
import { listTunnels, STATE_ORDER, TunnelTable, type ListedTunnel } from "../src/pages/tunnels";

const TUNNELS = 200;
const tunnels = new Map(
  Array.from({ length: TUNNELS }, (_, i) => {
    const id = i + 1;
    // Every fourth one is switched on but does not come up.
    const failing = i % 4 === 0;
    return [
      id,
      create(TunnelSchema, {
        id,
        name: `tunnel-${id}`,
        type: "tcp",
        node: 1 + (i % 5),
        localIp: "127.0.0.1",
        localPort: 8000 + i,
        remote: String(20000 + i),
        enabled: i % 3 !== 2,
        state: failing ? S.STARTED : i % 3 !== 2 ? S.RUNNING : S.IDLE,
      }),
    ];
  }),
);

function record(i: number): Log {
  const id = 1 + ((i * 4) % TUNNELS);
  return i % 2
    ? create(LogSchema, { source: `Tunnel/tunnel-${id}`, level: L.Warn, data: "frpc 异常退出", category: C.Service })
    : create(LogSchema, {
        source: `tunnel-${id}`,
        level: L.Error,
        data: "login to server failed: connection refused",
        category: C.Frpc,
      });
}

const logs: LogLine[] = [];
const book = new HealthBook();
let seq = 0;
for (; seq < LOG_CAP; seq++) {
  const l = record(seq);
  pushLog(logs, { seq: seq + 1, log: l });
  book.add(l);
}

const app: AppState = { ...state, conn: { ...state.conn, status: "open" }, tunnels, tunnelsLoaded: true, logs };
const view = { sort: "state" as const, query: "", only: "" as const };

function recomputed(): ListedTunnel[] {
  const health = (tn: typeof app.tunnels extends Map<number, infer T> ? T : never) => tunnelHealth(tn, app.logs, 0);
  return [...app.tunnels.values()]
    .sort((a, b) => STATE_ORDER[health(a).kind] - STATE_ORDER[health(b).kind] || a.id - b.id)
    .map((tunnel) => ({ tunnel, health: health(tunnel) }));
}

const none = new Set<number>();
const nothing = () => {};
const show = (list: ListedTunnel[], root: HTMLElement) =>
  render(<TunnelTable app={app} list={list} selected={none} setSelected={nothing} open={nothing} />, root);
const fresh = () => {
  const root = document.createElement("div");
  document.body.replaceChildren(root);
  return root;
};
const shown = fresh();
show(listTunnels({ ...app, health: book }, view), shown);

describe(`tunnel list, ${TUNNELS} tunnels, ${LOG_CAP} log records`, () => {
  bench("first render, health from the book", () => show(listTunnels({ ...app, health: book }, view), fresh()));
  bench("first render, health recomputed from the log (before)", () => show(recomputed(), fresh()));
  bench("render again, nothing changed", () => show(listTunnels({ ...app, health: book }, view), shown));
  bench("render again, health recomputed from the log (before)", () => show(recomputed(), shown));
  bench("the sorted list alone, health from the book", () => {
    listTunnels({ ...app, health: book }, view);
  });
  bench("the sorted list alone, health recomputed (before)", () => {
    recomputed();
  });
});

describe("one new log record", () => {
  bench("fold into the book", () => {
    book.add(record(seq++));
  });
  bench("fold and render the list again", () => {
    book.add(record(seq++));
    show(listTunnels({ ...app, health: book }, view), shown);
  });
});
