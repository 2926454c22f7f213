// Texts of the package notices.

// A build step's byte count: MB with a decimal comma, rounded KB, or bytes.
export function sizeText(bytes: number): string {
  if (bytes >= 1_000_000) return `${(bytes / 1_000_000).toFixed(1).replace('.', ',')} MB`;
  if (bytes >= 1000) return `${Math.round(bytes / 1000)} KB`;
  return `${bytes} B`;
}

// A log path as its file name and folder (the whole path when there is no
// separator after the first character).
export function splitLogPath(path: string): { file: string; dir: string } {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return { file: path.slice(cut + 1), dir: cut <= 0 ? path : path.slice(0, cut) };
}
