// The only way the page reaches the core: the shell's script message handler "dp". A call
// resolves with the command's JSON answer or rejects with the core's sentence (a string). The
// shell hands the answer over as its JSON text, read here: one string crosses into the page far
// more cheaply than the same answer as a structured value.
// Failures that are not the core's (no bridge, a message that cannot be sent) reject with an
// Error instead, so that the page shows its own fixed sentence for them.

export type CommandArgs = Record<string, unknown>;

interface MessageHandler {
  postMessage(message: { cmd: string; args: CommandArgs }): Promise<unknown>;
}

function handler(): MessageHandler | undefined {
  const webkit = (globalThis as { webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> } })
    .webkit;
  return webkit?.messageHandlers?.dp;
}

function sentenceOf(reason: unknown): unknown {
  if (typeof reason === "string") return reason;
  // WebKit hands a reply's error message to the page as an Error whose message is that text.
  if (reason instanceof Error && typeof reason.message === "string" && reason.name === "Error") {
    return reason.message;
  }
  return reason instanceof Error ? reason : new Error("command failed");
}

/** The command's answer as the JSON text the shell hands over, not yet read. */
export async function invokeText(cmd: string, args: CommandArgs = {}): Promise<string> {
  const dp = handler();
  if (!dp) throw new Error("command bridge unavailable");
  let reply: Promise<unknown>;
  try {
    reply = Promise.resolve(dp.postMessage({ cmd, args }));
  } catch {
    throw new Error("command could not be sent");
  }
  let text: unknown;
  try {
    text = await reply;
  } catch (reason) {
    throw sentenceOf(reason);
  }
  if (typeof text !== "string") throw new Error("answer is not JSON text");
  return text;
}

export async function invoke(cmd: string, args: CommandArgs = {}): Promise<unknown> {
  return JSON.parse(await invokeText(cmd, args)) as unknown;
}

// URL of an absolute file path on the shell's local file protocol; each path segment is
// percent-encoded so that any file name survives the trip.
export function localFileUrl(path: string): string {
  return "dp-file://localhost" + path.split("/").map(encodeURIComponent).join("/");
}
