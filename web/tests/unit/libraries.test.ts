import { describe, expect, it } from "vitest";
import { loadHls, loadTs } from "../../src/libraries";

describe("library loaders", () => {
  it("hand back hls.js's player class, the same one on every call", async () => {
    const [first, second] = await Promise.all([loadHls(), loadHls()]);
    expect(second).toBe(first);
    expect(await loadHls()).toBe(first);
    expect(typeof first.isSupported).toBe("function");
    expect(first.Events.ERROR).toBe("hlsError");
    expect(first.Events.BUFFER_CODECS).toBe("hlsBufferCodecs");
  });

  it("hand back mpegts.js's namespace, the same one on every call", async () => {
    const first = await loadTs();
    expect(await loadTs()).toBe(first);
    expect(typeof first.isSupported).toBe("function");
    expect(typeof first.createPlayer).toBe("function");
    expect(typeof first.Events.MEDIA_INFO).toBe("string");
    expect(typeof first.Events.ERROR).toBe("string");
  });
});
