import { describe, expect, it } from "vitest";
import { create } from "@bufbuild/protobuf";
import {
  LogSchema,
  Log_Level as L,
  StateUpdateSchema,
  StatsUpdateSchema,
  TunnelSchema,
  TunnelUpdateSchema,
  TunnelUpdate_Action as A,
} from "../src/gen/grpc_service_pb";
import {
  applyStateUpdate,
  applyTunnelUpdate,
  downloadPercent,
  filterLogs,
  foldUpdaterCheck,
  foldUpdaterProblem,
  intervalProblem,
  logText,
  pushLog,
  pushStats,
  rates,
  sampleTimes,
  STATS_KEEP,
  type LogLine,
} from "../src/model";
import { emptyDaemonState, emptyStats } from "../src/app-state";

const tu = (action: A, id?: number, name = "") =>
  create(TunnelUpdateSchema, { action, tunnel: id === undefined ? undefined : create(TunnelSchema, { id, name }) });

describe("tunnel stream", () => {
  it("Add, Update, Delete, Clear and keep-alives", () => {
    let m = new Map();
    m = applyTunnelUpdate(m, tu(A.Add, 1, "a"));
    m = applyTunnelUpdate(m, tu(A.Add, 2, "b"));
    m = applyTunnelUpdate(m, tu(A.Update, 1, "a2"));
    expect([...m.values()].map((t) => t.name)).toEqual(["a2", "b"]);
    const same = applyTunnelUpdate(m, tu(A.Unknown));
    expect(same).toBe(m);
    m = applyTunnelUpdate(m, tu(A.Delete, 2));
    expect([...m.keys()]).toEqual([1]);
    expect(applyTunnelUpdate(m, tu(A.Delete, 9))).toBe(m);
    m = applyTunnelUpdate(m, tu(A.Clear));
    expect(m.size).toBe(0);
  });
});

describe("state stream", () => {
  it("replaces only the parts present; an empty message changes nothing", () => {
    const s0 = emptyDaemonState();
    const s1 = applyStateUpdate(
      s0,
      create(StateUpdateSchema, {
        user: { name: "u" },
        nodes: { nodes: { 3: { name: "n3" } } },
        config: { updateInterval: 5 },
        update: {},
        notifications: { notifications: [{ title: "x" }] },
      }),
    );
    expect(s1.nodes.get(3)?.name).toBe("n3");
    const s2 = applyStateUpdate(s1, create(StateUpdateSchema, { config: { updateInterval: 0 } }));
    expect(s2.config?.updateInterval).toBe(0);
    expect(s2.user?.name).toBe("u");
    expect(s2.notifications).toHaveLength(1);
    expect(applyStateUpdate(s2, create(StateUpdateSchema, {}))).toBe(s2);
  });
});

describe("log", () => {
  it("keeps at most the cap, newest last, and filters by level and text", () => {
    const lines: LogLine[] = [];
    for (let i = 0; i < 10; i++) {
      pushLog(
        lines,
        { seq: i, log: create(LogSchema, { level: i % 3, source: i === 9 ? "Tunnel/Web" : "Service", data: `m${i}` }) },
        5,
      );
    }
    expect(lines.map((l) => l.seq)).toEqual([5, 6, 7, 8, 9]);
    expect(filterLogs(lines, { minLevel: 2, text: "" }).map((l) => l.seq)).toEqual([5, 8]);
    expect(filterLogs(lines, { minLevel: 0, text: "tunnel/web" }).map((l) => l.seq)).toEqual([9]);
    expect(filterLogs(lines, { minLevel: 0, text: "M7" }).map((l) => l.seq)).toEqual([7]);
  });
});

describe("updater problem", () => {
  it("is the text of the updater's latest Warn or worse record", () => {
    const records: [string, L, string, string | null][] = [
      // source, level, text, problem after it
      ["Updater", L.Info, "获取到 1 个更新任务", null],
      ["Service", L.Error, "not the updater's", null],
      ["Updater", L.Error, "更新检查失败: bad signature", "更新检查失败: bad signature"],
      ["Updater", L.Info, "开始下载更新 frpc v0.52.0", "更新检查失败: bad signature"],
      ["updater", L.Error, "another source by letter case", "更新检查失败: bad signature"],
      ["Updater", L.Warn, "无法解析更新数据: frpc v0.52.0 缺少下载信息", "无法解析更新数据: frpc v0.52.0 缺少下载信息"],
      ["Updater", L.Debug, "", "无法解析更新数据: frpc v0.52.0 缺少下载信息"],
      ["Updater", L.Fatal, "last words", "last words"],
    ];
    let problem: string | null = null;
    for (const [source, level, data, want] of records) {
      problem = foldUpdaterProblem(problem, create(LogSchema, { source, level, data }));
      expect(problem, `after ${source}/${L[level]} "${data}"`).toBe(want);
    }
  });
});

describe("download percent", () => {
  it.each([
    [0, 1000, 0],
    [250, 1000, 25],
    [999, 1000, 99], // not 100 before the last byte
    [1000, 1000, 100],
    [1500, 1000, 100],
    [5, 0, 0], // nothing offered yet
    [1_048_575, 1_048_576, 99],
  ])("%i of %i is %i%%", (done, total, want) => {
    expect(downloadPercent(done, total)).toBe(want);
  });
});

describe("traffic rates", () => {
  const sample = (t: Record<number, [number, number, number]>) =>
    create(StatsUpdateSchema, {
      tunnels: Object.fromEntries(
        Object.entries(t).map(([k, [ul, dl, c]]) => [k, { totalUl: BigInt(ul), totalDl: BigInt(dl), connections: c }]),
      ),
    });

  it("differences of totals per tunnel and summed; a restart counts from zero", () => {
    const s = {
      samples: [
        sample({}),
        sample({ 1: [100, 1000, 1] }),
        sample({ 1: [150, 1600, 2], 2: [10, 10, 1] }),
        sample({ 1: [20, 30, 2], 2: [15, 30, 0] }),
      ],
      at: [1000, 2000, 3000, 4000],
    };
    expect(rates(s, 1)).toEqual([
      { ul: 0, dl: 0, conns: 0 },
      { ul: 0, dl: 0, conns: 1 },
      { ul: 50, dl: 600, conns: 2 },
      { ul: 20, dl: 30, conns: 2 },
    ]);
    expect(rates(s, null)[3]).toEqual({ ul: 25, dl: 50, conns: 2 });
  });
});

describe("traffic over arrival times", () => {
  const at = (ul: number) =>
    create(StatsUpdateSchema, { tunnels: { 1: { totalUl: BigInt(ul), totalDl: 0n, connections: 1 } } });
  // A steady 100 B/s: each sample's total is what went through up to its arrival.
  const steady = (times: number[]) => times.reduce((acc, t) => pushStats(acc, at(t / 10), t), emptyStats());

  it.each([
    ["on time", [0, 1000, 2000, 3000]],
    // The late one covers almost two seconds, the one right after it a tenth of one.
    ["one late, the next on time", [0, 1000, 2900, 3000]],
    ["a slow second", [0, 1000, 3000, 4000]],
  ])("%s: the true rate, no spike", (_, times) => {
    expect(
      rates(steady(times), 1)
        .slice(1)
        .map((r) => Math.round(r.ul)),
    ).toEqual([100, 100, 100]);
  });

  it("the history that arrives at once is spaced by the daemon's second, then live samples by their arrival", () => {
    let s = emptyStats();
    for (const [i, t] of [0, 1, 2].entries()) s = pushStats(s, at(100 * i), 5000 + t, true);
    s = pushStats(s, at(300), 5010); // the first live one, right behind the history
    s = pushStats(s, at(500), 7010);
    expect(
      rates(s, 1)
        .slice(1)
        .map((r) => Math.round(r.ul)),
    ).toEqual([100, 100, 100, 100]);
    expect(sampleTimes(s)).toEqual([-5, -4, -3, -2, 0]);
  });

  it("keeps the newest samples with their times", () => {
    let s = emptyStats();
    for (let i = 0; i < STATS_KEEP + 3; i++) s = pushStats(s, at(i), i * 1000);
    expect(s.samples).toHaveLength(STATS_KEEP);
    expect(s.at[0]).toBe(3000);
  });
});

describe("log text", () => {
  it("filters by tunnel (supervisor and frpc lines), stops at a pause and renders plain lines", () => {
    const lines: LogLine[] = [
      { seq: 1, log: create(LogSchema, { source: "Tunnel/web", level: L.Warn, data: "frpc 异常退出", time: 0n }) },
      { seq: 2, log: create(LogSchema, { source: "web", category: 2, level: L.Error, data: "dial failed", time: 0n }) },
      {
        seq: 3,
        log: create(LogSchema, {
          source: "web",
          category: 3,
          data: "a service record named like the tunnel",
          time: 0n,
        }),
      },
      { seq: 4, log: create(LogSchema, { source: "Tunnel/web2", data: "other", time: 0n }) },
      { seq: 5, log: create(LogSchema, { source: "Tunnel/web", data: "later", time: 0n }) },
    ];
    expect(filterLogs(lines, { minLevel: 0, text: "", tunnel: "web" }).map((l) => l.seq)).toEqual([1, 2, 5]);
    expect(filterLogs(lines, { minLevel: 0, text: "", tunnel: "web", upTo: 4 }).map((l) => l.seq)).toEqual([1, 2]);
    expect(logText(lines.slice(0, 1))).toMatch(
      /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[Warn\] Tunnel\/web: frpc 异常退出\n$/,
    );
    expect(logText([])).toBe("");
  });
});

describe("the updater's last check", () => {
  const rec = (source: string, data: string, time: bigint) => create(LogSchema, { source, data, time });
  it.each([
    ["tasks found", rec("Updater", "获取到 2 个更新任务", 100n), null, 100_000],
    ["a failed check", rec("Updater", "更新检查失败: HTTP 502", 100n), 50_000, 100_000],
    ["an older record of a backlog sent again", rec("Updater", "获取到 1 个更新任务", 20n), 50_000, 50_000],
    ["another of the updater's records", rec("Updater", "更新准备完成", 100n), null, null],
    ["another source", rec("Service", "获取到 2 个更新任务", 100n), null, null],
  ])("%s", (_, l, prev, want) => {
    expect(foldUpdaterCheck(prev, l)).toBe(want);
  });
});

describe("update interval checks", () => {
  it.each([
    [0, ""],
    [86400, ""],
    [7 * 86400, ""],
    [2147483647, ""],
    // The service would store these as a day.
    [1, "errIntervalShort"],
    [86399, "errIntervalShort"],
    [-5 * 3600, "errInterval"],
    [NaN, "errInterval"],
    [1.5, "errInterval"],
    [2147483648, "errInterval"],
  ])("%s s", (seconds, want) => {
    expect(intervalProblem(seconds)).toBe(want);
  });
});
