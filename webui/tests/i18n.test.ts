import { afterEach, describe, expect, it } from "vitest";
import { setLang, t } from "../src/i18n";
import { shownTime } from "../src/model";

describe("texts and times in the chosen language", () => {
  afterEach(() => setLang("en", false));

  it.each([
    ["en", 0, "0 lines"],
    ["en", 1, "1 line"],
    ["en", 2, "2 lines"],
    ["zh", 1, "1 行"],
  ] as const)("%s: %i log lines", (lang, n, want) => {
    setLang(lang, false);
    expect(t("logCount", { n })).toBe(want);
  });

  it("a count inside a sentence takes its word", () => {
    expect(t("gaveUpAfter", { n: 1 })).toBe("Switched off by the service after 1 failed attempt.");
    expect(t("logPaused", { n: 3 })).toBe("Paused: 3 newer lines not shown.");
  });

  // 13:41:32 today and on another day, whatever the machine's own locale is.
  const now = new Date(2027, 0, 2, 18, 0, 0).getTime();
  const today = new Date(2027, 0, 2, 13, 41, 32).getTime();
  const earlier = new Date(2026, 11, 30, 13, 41, 32).getTime();
  it.each([
    ["zh", "today", today, "13:41:32"],
    ["en", "today", today, "1:41:32 PM"],
    ["zh", "another day", earlier, "2026/12/30 13:41:32"],
    ["en", "another day", earlier, "12/30/2026, 1:41:32 PM"],
  ] as const)("%s, %s", (lang, _day, at, want) => {
    setLang(lang, false);
    expect(shownTime(at, now).replace(/\s/gu, " ")).toBe(want);
  });
});
