import { readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { controlsWhenShown } from "../../src/media-controls";

const body = /<body>([\s\S]*)<\/body>/.exec(readFileSync(join(process.cwd(), "index.html"), "utf8"))![1]!;
const video = (id: string) => document.getElementById(id) as HTMLVideoElement;
// Mutation observers report at the end of the current task's microtasks.
const observed = () => Promise.resolve();

beforeEach(() => {
  document.body.innerHTML = body;
});

describe("media controls of the page's videos", () => {
  it("start hidden without controls, get them when first shown and keep them", async () => {
    for (const id of ["live", "saved"]) {
      expect([video(id).hidden, video(id).controls], id).toEqual([true, false]);
      controlsWhenShown(video(id));
    }
    video("saved").setAttribute("data-other", "1");
    await observed();
    expect(video("saved").controls).toBe(false);

    video("live").hidden = false;
    await observed();
    expect(video("live").controls).toBe(true);
    expect(video("saved").controls).toBe(false);

    video("live").hidden = true;
    await observed();
    video("live").hidden = false;
    await observed();
    expect(video("live").controls).toBe(true);

    video("saved").hidden = false;
    await observed();
    expect(video("saved").controls).toBe(true);
  });

  it("gives a video that is already shown its controls at once", () => {
    video("live").hidden = false;
    controlsWhenShown(video("live"));
    expect(video("live").controls).toBe(true);
  });
});
