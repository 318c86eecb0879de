import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dismissToast, dismissToastsOf, holdToasts, state, toast } from "../src/app-state";

const shown = () => state.toasts.map((x) => `${x.kind}:${x.title}`);

describe("notices", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    holdToasts(false);
    for (const x of state.toasts) dismissToast(x.id);
    vi.useRealTimers();
  });

  it("success leaves by itself, an error stays until dismissed", () => {
    toast("success", "saved");
    toast("error", "failed", "why");
    vi.advanceTimersByTime(4900);
    expect(shown()).toEqual(["success:saved", "error:failed"]);
    vi.advanceTimersByTime(200);
    expect(shown()).toEqual(["error:failed"]);
    vi.advanceTimersByTime(60_000);
    expect(shown()).toEqual(["error:failed"]);
  });

  it("the same notice again is shown once, its time started anew", () => {
    toast("success", "saved");
    vi.advanceTimersByTime(4000);
    toast("success", "saved");
    toast("error", "failed", "a");
    toast("error", "failed", "a");
    expect(shown()).toEqual(["success:saved", "error:failed"]);
    vi.advanceTimersByTime(4000);
    expect(shown()).toEqual(["success:saved", "error:failed"]);
    vi.advanceTimersByTime(1100);
    expect(shown()).toEqual(["error:failed"]);
  });

  it("stays while held, and leaves once let go", () => {
    toast("info", "note");
    holdToasts(true);
    vi.advanceTimersByTime(20_000);
    expect(shown()).toEqual(["info:note"]);
    holdToasts(false);
    vi.advanceTimersByTime(1100);
    expect(shown()).toEqual([]);
  });

  it("an action's failure goes when that action succeeds, others stay", () => {
    toast("error", "login failed", "", { key: "login" });
    toast("error", "other failed", "", { key: "other" });
    dismissToastsOf("login");
    expect(shown()).toEqual(["error:other failed"]);
  });
});
