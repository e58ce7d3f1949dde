// The upload of a share's files: slices in upload frames, held back while the
// socket has more than 4 MiB queued, on the socket the share was offered on.
import { buildUploadFrame } from "./frames";

export const UPLOAD_SLICE = 262_144;
export const UPLOAD_HIGH_WATER = 4_194_304;
const UPLOAD_POLL_MS = 20;

export interface UploadLink {
  // The connection's socket at this moment.
  socket(): WebSocket | null;
  lost(): Error;
}

// Sends every file's slices; fails when the socket it started on closes or is
// replaced, so a reconnection never carries the rest of an upload.
export async function pumpUpload(
  link: UploadLink, shareId: string, files: File[], onProgress: (fraction: number) => void,
): Promise<void> {
  const sock = link.socket();
  const gone = () => !sock || sock !== link.socket() || sock.readyState !== WebSocket.OPEN;
  const sum = files.reduce((n, f) => n + f.size, 0);
  const total = sum === 0 ? 1 : sum;
  let sent = 0;
  for (let index = 0; index < files.length; index++) {
    const file = files[index];
    for (let offset = 0; offset < file.size; offset += UPLOAD_SLICE) {
      while (sock && sock.readyState === WebSocket.OPEN && sock.bufferedAmount > UPLOAD_HIGH_WATER) await pause();
      if (gone()) throw link.lost();
      const slice = new Uint8Array(await file.slice(offset, offset + UPLOAD_SLICE).arrayBuffer());
      if (!sock || gone()) throw link.lost();
      sock.send(buildUploadFrame(shareId, index, slice));
      sent += slice.length;
      onProgress(sent / total);
    }
  }
  while (sock && sock.readyState === WebSocket.OPEN && sock.bufferedAmount > 0) await pause();
  if (!sock || sock !== link.socket()) throw link.lost();
  onProgress(1);
}

function pause(): Promise<void> {
  return new Promise((r) => setTimeout(r, UPLOAD_POLL_MS));
}
