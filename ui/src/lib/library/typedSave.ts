// The default path offered where no save dialog exists: the file's name in
// the recordings folder (the name alone when the settings cannot be read).
import { getSettings } from '../../api';

export function joinPath(folder: string, name: string): string {
  if (!folder) return name;
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

export async function defaultSavePath(name: string): Promise<string> {
  const settings = await getSettings<{ recordings_dir?: string } | null>().catch(() => null);
  return joinPath(settings?.recordings_dir ?? '', name);
}
