import { beforeAll, describe, expect, it } from "vitest";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { daemonEnglish, loadDaemonTexts } from "../src/daemon-text";
import { TABLE } from "../src/daemon-text-table";

const DAEMON_TEXTS = Object.keys(TABLE);

const SRC = fileURLToPath(new URL("../../src", import.meta.url));

// Never shown by the app: the command line's own output, the log file's
// header and footer, what the installer prints to its terminal, and the
// pieces that code matches texts against.
const NOT_SHOWN = [/^cli\//, /^log\/log_line\.cpp$/];
const NOT_SHOWN_LINE = /Print\(out|fputs\(|starts_with\(/;

function walk(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? walk(p) : [p];
  });
}

/** The Chinese string literals of the daemon's sources, as formats ("{}" for what it fills in). */
function daemonTexts(): Map<string, string> {
  const found = new Map<string, string>();
  for (const file of walk(SRC)) {
    const rel = relative(SRC, file);
    if (NOT_SHOWN.some((r) => r.test(rel))) continue;
    readFileSync(file, "utf8")
      .split("\n")
      .forEach((raw, i) => {
        if (raw.trim().startsWith("//") || NOT_SHOWN_LINE.test(raw)) return;
        const line = raw
          .replace(/\s\/\/\s.*$/, "")
          // "隧道 " + name + " 被关闭" is one text with a name filled in.
          .replace(/"\s*\+\s*[\w.()>-]+\s*\+\s*"/g, "{}");
        for (const m of line.matchAll(/"((?:[^"\\]|\\.)*)"/g)) {
          if (!/[\u4e00-\u9fff]/.test(m[1])) continue;
          let text = m[1].replace(/\\n/g, "\n").replace(/\{[^}]*\}/g, "{}");
          // A prefix that an error's text follows.
          if (text.endsWith(": ")) text += "{}";
          found.set(text, `${rel}:${i + 1}`);
        }
      });
  }
  return found;
}

describe("the daemon's texts in English", () => {
  const texts = daemonTexts();
  beforeAll(() => loadDaemonTexts());

  it("finds the daemon's texts", () => {
    // The extraction itself: a change that broke it would pass the checks below with nothing to check.
    expect(texts.size).toBeGreaterThan(100);
    expect(texts.has("将在 {} 秒后重启隧道")).toBe(true);
    expect(texts.has("隧道 {} 被关闭")).toBe(true);
  });

  it("has every text the daemon can send", () => {
    const known = new Set(DAEMON_TEXTS);
    const missing = [...texts].filter(([text]) => !known.has(text)).map(([text, at]) => `${at}: ${text}`);
    expect(missing).toEqual([]);
  });

  it("has no text the daemon no longer sends", () => {
    expect(DAEMON_TEXTS.filter((k) => !texts.has(k))).toEqual([]);
  });

  it.each([
    ["frpc 异常退出", "frpc exited abnormally"],
    ["将在 15 秒后重启隧道", "Restarting the tunnel in 15 s"],
    ["隧道 web-1 被关闭", "Tunnel web-1 was switched off"],
    // The filled-in part is one of the daemon's texts too.
    ["登录失败: 用户未登录", "Login failed: Not logged in"],
    ["登录失败: 访问密钥无效", "Login failed: invalid access key"],
    // The most specific format wins over a shorter one that also matches.
    ["登录失败: 未知错误 (x)", "Login failed: unknown error (x)"],
    ["无法启动 frpc: exec failed", "Could not start frpc: exec failed"],
    [
      "远程管理连接断开: 1006 gone, 将在 1 分钟后重连",
      "Remote management disconnected: 1006 gone; reconnecting in 1 minute",
    ],
    ["Web UI 已在 127.0.0.1:8090 启动", "Web UI started on 127.0.0.1:8090"],
    ["login to server failed: connection refused", null],
    ["一个不认识的句子", null],
  ])("%s", (daemon, english) => {
    expect(daemonEnglish(daemon)).toBe(english);
  });
});
