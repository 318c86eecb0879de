import { beforeAll, describe, expect, it } from "vitest";
import { RpcError } from "../src/proto/mux";
import { errorText } from "../src/connection";
import { setLang } from "../src/i18n";
import { loadDaemonTexts } from "../src/daemon-text";

describe("errors in words", () => {
  setLang("en", false);
  beforeAll(() => loadDaemonTexts());
  it.each([
    // What the daemon's opener returns is no message for a user.
    [new RpcError("Unknown", "exit status 3"), "The service's machine could not do it."],
    [
      new RpcError("Unknown", 'exec: "xdg-open": executable file not found in $PATH'),
      "The service's machine could not do it.",
    ],
    [new RpcError("Unknown", "fork/exec xdg-open: permission denied"), "The service's machine could not do it."],
    [new RpcError("Unimplemented", "unknown method CheckUpdate"), "This version of the service cannot do that."],
    [new RpcError("Unavailable", "connection lost"), "Not connected to the service."],
    [
      new RpcError("Unknown", "method not available for remote management"),
      "Only allowed on the service's own machine.",
    ],
    [new RpcError("Internal", "bad response: x"), "The service could not do it (Internal)."],
    // The handlers' own texts are written for users: in English from the table, or as they came.
    [new RpcError("Unknown", "更新状态不正确"), "The update is not in the right state"],
    [new RpcError("Unknown", "某个未知的服务错误"), "某个未知的服务错误"],
    [new TypeError("x is undefined"), "Something unexpected went wrong in this page."],
  ])("%s", (e, want) => {
    expect(errorText(e)).toBe(want);
  });
});
