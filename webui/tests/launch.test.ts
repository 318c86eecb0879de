import { describe, expect, it } from "vitest";
import { controlUrl, defaultHost, parseLaunch, savedPasswordFor, scrubbedUrl } from "../src/launch";

describe("launch address", () => {
  it.each([
    ["?host=ws%3A%2F%2Flocalhost%3A7102&token=abc", "ws://localhost:7102", "abc"],
    ["?install&host=wss%3A%2F%2F10.0.0.2%3A7102&token=a%2Bb", "wss://10.0.0.2:7102", "a+b"],
    ["?connect=" + encodeURIComponent("web+tunlabl://connect?host=ws%3A%2F%2Flocalhost%3A7102&token=p%26q"),
      "ws://localhost:7102", "p&q"],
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
    expect(scrubbedUrl({ pathname: "/", search: "?install&host=x&token=y&lang=en", hash: "#/log" })).toBe("/?lang=en#/log");
  });

  it("a remembered password is bound to its host", () => {
    const saved = { host: "ws://localhost:7102", password: "secret12" };
    expect(savedPasswordFor(saved, "ws://localhost:7102")).toBe("secret12");
    expect(savedPasswordFor(saved, "ws://evil.example:7102")).toBeNull();
  });
});
