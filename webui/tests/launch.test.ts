import { describe, expect, it } from "vitest";
import {
  controlUrl,
  defaultHost,
  isLoopbackHost,
  parseLaunch,
  savedPasswordFor,
  scrubbedUrl,
  startupTarget,
} from "../src/launch";
import { preferredLang } from "../src/i18n";

describe("launch address", () => {
  it.each([
    ["?host=ws%3A%2F%2Flocalhost%3A7102&token=abc", "ws://localhost:7102", "abc"],
    ["?install&host=wss%3A%2F%2F10.0.0.2%3A7102&token=a%2Bb", "wss://10.0.0.2:7102", "a+b"],
    [
      "?connect=" + encodeURIComponent("web+tunlabl://connect?host=ws%3A%2F%2Flocalhost%3A7102&token=p%26q"),
      "ws://localhost:7102",
      "p&q",
    ],
    ["", null, null],
    ["?connect=web%2Btunlabl%3A%2F%2Fconnect", null, null],
  ])("%s", (search, host, token) => {
    expect(parseLaunch(search)).toEqual({ host, token });
  });

  it("control URL from the host forms users and links use", () => {
    expect(controlUrl("ws://localhost:7102")).toBe("ws://localhost:7102/launcher/control");
    expect(controlUrl("localhost:7102")).toBe("ws://localhost:7102/launcher/control");
    expect(controlUrl("https://[::1]:7102/")).toBe("wss://[::1]:7102/launcher/control");
    expect(controlUrl("wss://h:1/launcher/control")).toBe("wss://h:1/launcher/control");
    expect(defaultHost({ protocol: "https:", host: "a:7102" })).toBe("wss://a:7102");
  });

  it("secrets are removed from the address bar; other parts stay", () => {
    expect(scrubbedUrl({ pathname: "/", search: "?install&host=x&token=y&lang=en", hash: "#/log" })).toBe(
      "/?lang=en#/log",
    );
  });

  it("a remembered password is bound to its host", () => {
    const saved = { host: "ws://localhost:7102", password: "secret12" };
    expect(savedPasswordFor(saved, "ws://localhost:7102")).toBe("secret12");
    expect(savedPasswordFor(saved, "ws://evil.example:7102")).toBeNull();
  });

  it.each([
    ["a token in the address wins", { host: null, token: "t0ken" }, { host: "ws://h:1", password: "t0ken" }],
    [
      "a reload reconnects with the tab's details",
      { host: null, token: null },
      { host: "ws://tab:1", password: "tab-pass" },
    ],
    [
      "the tab's details only for their host",
      { host: "ws://saved:1", token: null },
      { host: "ws://saved:1", password: "saved-pass" },
    ],
  ])("start-up target: %s", (_, launch, want) => {
    const session = { host: "ws://tab:1", password: "tab-pass" };
    const saved = { host: "ws://saved:1", password: "saved-pass" };
    expect(startupTarget(launch, "ws://h:1", session, saved)).toEqual(want);
  });

  it("without a tab's details or a remembered password nothing connects by itself", () => {
    expect(
      startupTarget({ host: null, token: null }, "ws://h:1", null, { host: "ws://other:1", password: "x" }),
    ).toBeNull();
  });

  it.each([
    ["ws://localhost:7102/launcher/control", true],
    ["ws://127.0.0.1:7102", true],
    ["ws://127.8.0.1", true],
    ["ws://[::1]:7102", true],
    ["wss://192.168.1.2:7102", false],
    ["ws://localhost.example.com", false],
    ["nonsense", false],
  ])("loopback %s: %s", (url, want) => {
    expect(isLoopbackHost(url)).toBe(want);
  });

  it.each([
    [["zh-CN", "en"], "zh"],
    [["zh-TW"], "zh"],
    [["zh"], "zh"],
    [["en-US", "zh-CN"], "en"],
    [["de"], "en"],
    [[], "en"],
  ])("browser languages %j: %s", (langs, want) => {
    expect(preferredLang(langs)).toBe(want);
  });
});
