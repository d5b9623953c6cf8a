// The worker that reads pieces of the channel list (see channel-list.ts).
import { type PieceRequest, pieceWorker } from "./channel-list";

const handle = pieceWorker((answer, transfer) => self.postMessage(answer, { transfer }));
self.onmessage = (event: MessageEvent<PieceRequest>) => handle(event.data);
