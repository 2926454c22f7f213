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

// Why a typed path was refused, in the interface language: the catalogue key
// of the back end's reason, else its text without the "Error: " prefix.
const TYPED_REASONS: [string, string][] = [
  ['not an absolute path', 'onboarding.folder.not_absolute'],
  ['the folder does not exist', 'onboarding.folder.missing'],
  ['the folder cannot be written', 'onboarding.folder.not_writable'],
  ['a file of that name exists', 'dialogs.fileExists'],
];
export function typedSaveError(rejection: unknown, t: (key: string) => string): string {
  const text = String(rejection);
  const known = TYPED_REASONS.find(([reason]) => text.includes(reason));
  return known ? t(known[1]) : text.replace(/^Error: /, '');
}
