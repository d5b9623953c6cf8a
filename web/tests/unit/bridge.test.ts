import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke, localFileUrl } from "../../src/bridge";

function install(postMessage: (message: unknown) => Promise<unknown>) {
  vi.stubGlobal("webkit", { messageHandlers: { dp: { postMessage } } });
}

afterEach(() => vi.unstubAllGlobals());

describe("command bridge", () => {
  it("posts the command with its arguments and resolves with the answer", async () => {
    const sent: unknown[] = [];
    install(async (message) => {
      sent.push(message);
      return '{"folder":null}';
    });
    await expect(invoke("recording_status", { name: "a.ts" })).resolves.toEqual({ folder: null });
    await invoke("stop_recording");
    expect(sent).toEqual([
      { cmd: "recording_status", args: { name: "a.ts" } },
      { cmd: "stop_recording", args: {} },
    ]);
  });

  // The shell hands every answer over as its JSON text; an answer that is itself a string
  // arrives quoted.
  it.each([
    ['"/media/usb/TV/a.ts"', "/media/usb/TV/a.ts"],
    ["null", null],
    ['[{"name":"a.ts","bytes":188,"modified":1}]', [{ name: "a.ts", bytes: 188, modified: 1 }]],
    ['"1.2.0"', "1.2.0"],
  ])("reads the answer text %s", async (text, answer) => {
    install(async () => text);
    await expect(invoke("recording_path", { name: "a.ts" })).resolves.toEqual(answer);
  });

  it.each([
    ["a sentence", "Invalid recording name.", "Invalid recording name."],
    ["a reply error", new Error("Invalid recording name."), "Invalid recording name."],
  ])("rejects with the core's sentence given as %s", async (_name, reason, sentence) => {
    install(() => Promise.reject(reason));
    await expect(invoke("delete_recording", { name: "x" })).rejects.toBe(sentence);
  });

  it.each([
    ["no bridge", () => vi.stubGlobal("webkit", undefined)],
    ["a bridge that throws", () => install(() => { throw new TypeError("cannot clone"); })],
    ["a script error", () => install(() => Promise.reject(new TypeError("boom")))],
    ["an answer that is not text", () => install(async () => ({ folder: null }))],
    ["an answer text that is not JSON", () => install(async () => "Invalid recording name.")],
  ])("rejects with an error that is no sentence when there is %s", async (_name, setUp) => {
    setUp();
    const reason = await invoke("recording_status").catch((e: unknown) => e);
    expect(typeof reason).not.toBe("string");
  });
});

describe("local file URL", () => {
  it.each([
    ["/media/usb/TV/News - 2024-05-01 20-00.ts", "dp-file://localhost/media/usb/TV/News%20-%202024-05-01%2020-00.ts"],
    ["/home/ann/Vidéos/a#b?c%d.ts", "dp-file://localhost/home/ann/Vid%C3%A9os/a%23b%3Fc%25d.ts"],
    ["/x/Match (2).mp4", "dp-file://localhost/x/Match%20(2).mp4"],
  ])("%s", (path, url) => {
    expect(localFileUrl(path)).toBe(url);
  });
});
