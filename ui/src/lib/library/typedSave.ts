// The default path offered where no save dialog exists: the file's name in
// the recordings folder (the name alone when the settings cannot be read),
// or for several files the recordings folder itself.
import { getSettings } from '../../api';

export function joinPath(folder: string, name: string): string {
  if (!folder) return name;
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

export async function defaultSaveFolder(): Promise<string> {
  const settings = await getSettings<{ recordings_dir?: string } | null>().catch(() => null);
  return settings?.recordings_dir ?? '';
}

export async function defaultSavePath(name: string): Promise<string> {
  return joinPath(await defaultSaveFolder(), name);
}

// Why a typed path was refused, in the interface language: the catalogue key
// of the back end's reason, else its text without the "Error: " prefix.
const TYPED_REASONS: [string, string][] = [
  ['the path holds a control character', 'onboarding.folder.control_character'],
  ['not an absolute path', 'onboarding.folder.not_absolute'],
  ['the path steps up with ..', 'dialogs.parentStep'],
  ['the path names no file', 'dialogs.noName'],
  ['the path is longer than the system takes', 'onboarding.folder.too_long'],
  ['the folder belongs to the system', 'onboarding.folder.system_folder'],
  ["the folder is the application's data folder", 'onboarding.folder.inside_data'],
  ['the folder does not exist', 'onboarding.folder.missing'],
  ['the folder cannot be written', 'onboarding.folder.not_writable'],
  ['a file of that name exists', 'dialogs.fileExists'],
  ['not a PNG picture', 'dialogs.notPng'],
];
export function typedSaveError(rejection: unknown, t: (key: string, args?: Record<string, unknown>) => string): string {
  const text = String(rejection);
  const extension = /the name must end in (\.[A-Za-z0-9]+)/.exec(text);
  if (extension) return t('dialogs.wrongExtension', { ext: extension[1] });
  const known = TYPED_REASONS.find(([reason]) => text.includes(reason));
  return known ? t(known[1]) : text.replace(/^Error: /, '');
}
