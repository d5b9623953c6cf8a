import { describe, expect, it } from "vitest";
import { PRIVATE_NAMES } from "../../src/ts-demux";
import { MP4Remuxer, TSDemuxer } from "../../src/ts-library.js";

describe("the MPEG-TS library's private members the page uses", () => {
  it("are all still there", () => {
    const remuxer = new MP4Remuxer({ isLive: true }) as unknown as Record<string, unknown>;
    const demuxer = new TSDemuxer({ match: true, ts_packet_size: 188, sync_offset: 0 }, {}) as unknown as Record<string, unknown>;
    for (const name of PRIVATE_NAMES.remuxer) expect(remuxer, name).toHaveProperty(name);
    expect(remuxer["_isLive"]).toBe(true);
    for (const name of PRIVATE_NAMES.remuxerMethods) expect(typeof remuxer[name], name).toBe("function");
    for (const name of PRIVATE_NAMES.demuxer) expect(demuxer[name], name).toHaveProperty("samples");
    for (const name of PRIVATE_NAMES.demuxerMethods) expect(typeof demuxer[name], name).toBe("function");
  });
});
