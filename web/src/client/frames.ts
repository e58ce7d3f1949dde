// Binary frames: thumbnails from the hub, upload pieces to it.

export interface ThumbnailFrame {
  deviceId: string;
  takenAt: number;
  width: number;
  height: number;
  mime: string;
  image: Uint8Array;
}

const MIME: Record<number, string> = { 1: "image/jpeg", 2: "image/webp", 3: "image/png" };

export function readThumbnailFrame(bytes: ArrayBuffer | Uint8Array): ThumbnailFrame | null {
  const u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  if (u8.length < 3 || u8[0] !== 84 || u8[1] !== 1) return null;
  const n = u8[2];
  if (n === 0 || u8.length < 3 + n + 13) return null;
  const view = new DataView(u8.buffer, u8.byteOffset, u8.byteLength);
  const at = 3 + n;
  const format = u8[at + 12];
  const mime = MIME[format];
  if (!mime) return null;
  let deviceId: string;
  try {
    deviceId = new TextDecoder("utf-8").decode(u8.subarray(3, at));
  } catch {
    return null;
  }
  return {
    deviceId,
    takenAt: Number(view.getBigUint64(at)),
    width: view.getUint16(at + 8),
    height: view.getUint16(at + 10),
    mime,
    image: u8.slice(at + 13),
  };
}

export const UPLOAD_HEADER = 20;

export function buildUploadFrame(shareId: string, fileIndex: number, data: Uint8Array): Uint8Array {
  const frame = new Uint8Array(UPLOAD_HEADER + data.length);
  frame[0] = 85;
  frame[1] = 1;
  for (let i = 0; i < 16; i++) frame[2 + i] = parseInt(shareId.slice(i * 2, i * 2 + 2), 16) || 0;
  frame[18] = (fileIndex >> 8) & 0xff;
  frame[19] = fileIndex & 0xff;
  frame.set(data, UPLOAD_HEADER);
  return frame;
}
