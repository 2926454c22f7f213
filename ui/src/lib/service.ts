// The maker's service as the interface sees it: its web root, a setting of the build
// (VITE_DL_SERVICE_BASE), against which relative addresses of its answers are read.
export const SERVICE_BASE: string = (import.meta.env.VITE_DL_SERVICE_BASE as string | undefined) || 'https://dusklanterns.app';

// `url` made absolute against the service's base address; the text as given
// when it cannot be read as an address.
export function absoluteServiceUrl(url: string, base: string = SERVICE_BASE): string {
  try {
    return new URL(url, base.endsWith('/') ? base : `${base}/`).toString();
  } catch {
    return url;
  }
}

// The form of a watch link on the service host, as the shared-link dialog shows it.
export function watchLinkExample(base: string = SERVICE_BASE): string {
  return `${base.replace(/\/+$/, '')}/watch/…`;
}
