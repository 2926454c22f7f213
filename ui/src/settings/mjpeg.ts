// Splitting the preview's multipart MJPEG stream into JPEG pictures.

const BOUNDARY = '--frame';

function indexOf(buf: Uint8Array, text: string, from = 0): number {
  const bytes = [...text].map((c) => c.charCodeAt(0));
  outer: for (let i = from; i <= buf.length - bytes.length; i++) {
    for (let j = 0; j < bytes.length; j++) if (buf[i + j] !== bytes[j]) continue outer;
    return i;
  }
  return -1;
}
const ascii = (buf: Uint8Array) => String.fromCharCode(...buf);

// Collects chunks; `take` gives every complete picture so far.
export class MjpegReader {
  private buf = new Uint8Array(0);

  push(chunk: Uint8Array): void {
    const next = new Uint8Array(this.buf.length + chunk.length);
    next.set(this.buf);
    next.set(chunk, this.buf.length);
    this.buf = next;
  }

  take(): Uint8Array[] {
    const out: Uint8Array[] = [];
    for (;;) {
      const b = indexOf(this.buf, BOUNDARY);
      if (b < 0) break;
      let lineEnd = b + BOUNDARY.length;
      if (this.buf[lineEnd] === 13) lineEnd++;
      if (lineEnd >= this.buf.length) break;
      if (this.buf[lineEnd] !== 10) {
        // not a boundary line: look further on
        this.buf = this.buf.slice(b + 1);
        continue;
      }
      let end = indexOf(this.buf, '\r\n\r\n', lineEnd);
      let sep = 4;
      const lf = indexOf(this.buf, '\n\n', lineEnd);
      if (lf >= 0 && (end < 0 || lf < end)) {
        end = lf;
        sep = 2;
      }
      if (end < 0) break;
      const headers = ascii(this.buf.slice(lineEnd + 1, end));
      const bodyStart = end + sep;
      const m = /content-length:\s*(\d+)/i.exec(headers);
      if (!m) {
        this.buf = this.buf.slice(bodyStart);
        continue;
      }
      const length = Number(m[1]);
      if (this.buf.length < bodyStart + length) break;
      out.push(this.buf.slice(bodyStart, bodyStart + length));
      this.buf = this.buf.slice(Math.min(this.buf.length, bodyStart + length + 2));
    }
    return out;
  }
}
