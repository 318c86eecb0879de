// The daemon speaks Chinese only: its errors, the supervisor's and the
// updater's log lines, its alerts. With English chosen, the app shows
// those fixed texts from the table in daemon-text-table.ts, keyed by the
// daemon's exact text or format ("{}" stands for what it fills in, which is
// translated in turn when it is itself one of these texts). A text not in
// the table is shown as it came, and so is frpc's own output.
import { getLang } from "./i18n";
import { set } from "./app-state";

interface Format {
  re: RegExp;
  english: string;
  /** Characters of fixed text: the most specific format is tried first. */
  fixed: number;
}

const exact = new Map<string, string>();
const formats: Format[] = [];
let loading: Promise<void> | null = null;
let loaded = false;

function compile(table: Record<string, string>): void {
  for (const [key, english] of Object.entries(table)) {
    if (!key.includes("{}")) {
      exact.set(key, english);
      continue;
    }
    const parts = key.split("{}");
    const re = new RegExp(`^${parts.map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("(.*?)")}$`, "s");
    formats.push({ re, english, fixed: key.length - 2 * (parts.length - 1) });
  }
  formats.sort((a, b) => b.fixed - a.fixed);
}

/** Loads the table (once); what was shown untranslated meanwhile is rendered again. */
export function loadDaemonTexts(): Promise<void> {
  loading ??= import("./daemon-text-table").then((m) => {
    compile({ ...m.TABLE, ...m.PASSED_ON });
    memo.clear();
    loaded = true;
    set({});
  });
  return loading;
}

const HAN = /[\u4e00-\u9fff]/;

function translate(s: string, depth: number): string | null {
  const hit = exact.get(s);
  if (hit !== undefined) return hit;
  if (depth > 2 || !HAN.test(s)) return null;
  for (const f of formats) {
    const m = f.re.exec(s);
    if (!m) continue;
    const args = m.slice(1).map((a) => translate(a, depth + 1) ?? a);
    let next = 0;
    return f.english.replace(/\{(\d*)\}/g, (_, n: string) => args[n === "" ? next++ : Number(n)] ?? "");
  }
  return null;
}

// The log view asks for the same lines on every render.
const memo = new Map<string, string | null>();
const MEMO_CAP = 8192;

/** The English of one of the daemon's texts, or null when the table does not know it. */
export function daemonEnglish(s: string): string | null {
  if (!loaded) {
    if (HAN.test(s)) void loadDaemonTexts();
    return null;
  }
  let got = memo.get(s);
  if (got === undefined) {
    got = translate(s, 0);
    if (memo.size >= MEMO_CAP) memo.clear();
    memo.set(s, got);
  }
  return got;
}

/** A daemon text as this language shows it: English when chosen and known, else as it came. */
export function said(s: string): string {
  return getLang() === "en" ? (daemonEnglish(s) ?? s) : s;
}
