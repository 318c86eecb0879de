import { describe, expect, it } from "vitest";
import { create } from "@bufbuild/protobuf";
import {
  LogSchema,
  Log_Category as C,
  Log_Level as L,
  NodeSchema,
  TunnelSchema,
  Tunnel_State as S,
} from "../src/gen/grpc_service_pb";
import type { LogLine } from "../src/model";
import { checkTunnel, HealthBook, isIP, nodeUsable, publicAddress, tunnelHealth } from "../src/tunnel";

const web = (state: S, enabled: boolean) => create(TunnelSchema, { id: 20, name: "web", state, enabled });

// The records a tunnel that never comes up leaves, as the supervisor and its frpc write them.
function records(...entries: Array<[string, L, string, C?]>): LogLine[] {
  return entries.map(([source, level, data, category], i) => ({
    seq: i + 1,
    log: create(LogSchema, { source, level, data, category: category ?? C.Service }),
  }));
}
const startFail = records(
  ["Tunnel/web", L.Info, "开始加载隧道配置"],
  ["web", L.Error, "login to server failed: connection refused", C.Frpc],
  ["Tunnel/web", L.Warn, "frpc 异常退出"],
  ["Tunnel/web", L.Info, "将在 5 秒后重启隧道"],
  ["Tunnel/other", L.Warn, "frpc 异常退出"],
  ["Tunnel/web", L.Warn, "隧道启动失败: 启动超时"],
  ["Tunnel/web", L.Info, "将在 15 秒后重启隧道"],
);
const gaveUp = startFail.concat(
  records(["Tunnel/web", L.Warn, "frpc 异常退出"], ["Tunnel/web", L.Error, "隧道持续启动失败, 已关闭该隧道"]).map(
    (l, i) => ({ ...l, seq: 100 + i }),
  ),
);

describe("tunnel health", () => {
  it.each([
    ["switched on, no problem yet", web(S.STARTED, true), [], 0, { kind: "starting", attempts: 1, problem: null }],
    ["running hides old problems", web(S.RUNNING, true), startFail, 0, { kind: "running", attempts: 0, problem: null }],
    [
      "a running tunnel's frpc complaining is still running",
      web(S.RUNNING, true),
      records(["web", L.Error, "local service down", C.Frpc]),
      0,
      { kind: "running", attempts: 0, problem: null },
    ],
    [
      "two failed starts: third attempt, latest reason, with what frpc said",
      web(S.IDLE, true),
      startFail,
      0,
      {
        kind: "failing",
        attempts: 3,
        problem: "隧道启动失败: 启动超时",
        frpcSays: "login to server failed: connection refused",
      },
    ],
    [
      "still STARTED after a crash is failing",
      web(S.STARTED, true),
      startFail.slice(0, 4),
      0,
      {
        kind: "failing",
        attempts: 2,
        problem: "frpc 异常退出",
        frpcSays: "login to server failed: connection refused",
      },
    ],
    [
      "frpc's own error before any crash",
      web(S.STARTED, true),
      startFail.slice(0, 2),
      0,
      { kind: "failing", attempts: 1, problem: "login to server failed: connection refused" },
    ],
    [
      "the daemon gave up",
      web(S.IDLE, false),
      gaveUp,
      0,
      {
        kind: "gave-up",
        attempts: 3,
        problem: "frpc 异常退出",
        frpcSays: "login to server failed: connection refused",
      },
    ],
    [
      "switched on again since: counts afresh",
      web(S.STARTED, true),
      gaveUp,
      101,
      { kind: "starting", attempts: 1, problem: null },
    ],
    ["switched off by the user", web(S.IDLE, false), startFail, 0, { kind: "off", attempts: 0, problem: null }],
    [
      "a normal stop ends the series",
      web(S.STARTED, true),
      startFail.concat(records(["Tunnel/web", L.Info, "frpc 已退出"]).map((l) => ({ ...l, seq: 50 }))),
      0,
      { kind: "starting", attempts: 1, problem: null },
    ],
  ])("%s", (_, tn, logs, from, want) => {
    expect(tunnelHealth(tn, logs as LogLine[], from)).toEqual(want);
    // The app's book, fed one record at a time and told of the switch-on at `from`, agrees.
    const book = new HealthBook();
    let restarted = false;
    for (const { seq, log } of logs as LogLine[]) {
      if (seq > from && !restarted) {
        book.restart(tn.name);
        restarted = true;
      }
      book.add(log);
    }
    if (!restarted) book.restart(tn.name);
    expect(book.of(tn)).toEqual(want);
  });
});

describe("public address", () => {
  const node = create(NodeSchema, { id: 1, host: "node-a.example" });
  it.each([
    ["tcp", "20080", node, "node-a.example:20080"],
    ["udp", "25565", create(NodeSchema, { host: "2001:db8::1" }), "[2001:db8::1]:25565"],
    ["http", "www.example.com", undefined, "http://www.example.com"],
    ["tcp", "", node, null],
    ["tcp", "20080", undefined, null],
    ["stcp", "x", node, null],
  ])("%s %s", (type, remote, n, want) => {
    expect(publicAddress(create(TunnelSchema, { type, remote }), n)).toBe(want);
  });
});

describe("form checks", () => {
  const nodes = new Map([
    [1, create(NodeSchema, { id: 1, vip: 0 })],
    [3, create(NodeSchema, { id: 3, vip: 2 })],
  ]);
  const good = { name: "web", type: "tcp", node: 1, localIp: "127.0.0.1", localPort: 8080, remote: "20080" };

  it("a VIP node is usable from its level on", () => {
    expect([nodeUsable(nodes.get(3)!, 1), nodeUsable(nodes.get(3)!, 2), nodeUsable(nodes.get(1)!, 0)]).toEqual([
      false,
      true,
      true,
    ]);
  });

  it.each([
    [{}, {}],
    [{ name: " " }, { name: "errRequired" }],
    [{ name: "a b" }, { name: "errName" }],
    [{ type: "ftp" }, { type: "errType" }],
    [{ node: 0 }, { node: "errNode" }],
    [{ node: 3 }, { node: "errNodeVip" }],
    [{ localIp: "999.1.1.1" }, { localIp: "errHost" }],
    [{ localIp: "my-pc.lan" }, {}],
    [{ localPort: 0 }, { localPort: "errPort" }],
    [{ localPort: 70000 }, { localPort: "errPort" }],
    [{ remote: "" }, {}],
    [{ remote: "99999" }, { remote: "errPort" }],
    [{ type: "http", remote: "20080" }, { remote: "errDomain" }],
    [{ type: "https", remote: "www.example.com" }, {}],
  ])("%j", (change, want) => {
    expect(checkTunnel({ ...good, ...change }, true, nodes, 1)).toEqual(want);
  });

  it("an edit checks only what it sends", () => {
    expect(checkTunnel({ ...good, name: "", node: 0, localPort: 0 }, false, nodes, 1)).toEqual({
      localPort: "errPort",
    });
  });

  it.each([
    ["203.0.113.7", true],
    ["0.0.0.0", true],
    ["256.1.1.1", false],
    ["01.2.3.4", false],
    ["1.2.3", false],
    ["2001:db8::1", true],
    ["::1", true],
    ["::ffff:192.0.2.1", true],
    ["1:2:3:4:5:6:7:8", true],
    ["1:2:3:4:5:6:7:8:9", false],
    ["1::2::3", false],
    ["2001:db8::g", false],
    ["example.com", false],
    ["", false],
  ])("IP %s: %s", (ip, ok) => {
    expect(isIP(ip)).toBe(ok);
  });
});
