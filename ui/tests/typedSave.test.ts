import { describe, expect, it } from 'vitest';
import { joinPath, typedSaveError } from '../src/lib/library/typedSave';

describe('typed save path', () => {
  const t = (key: string) => `<${key}>`;
  it.each([
    ['Error: backend: screenshot: not an absolute path', '<onboarding.folder.not_absolute>'],
    ['backend: export: the folder does not exist', '<onboarding.folder.missing>'],
    ['Error: backend: the folder cannot be written', '<onboarding.folder.not_writable>'],
    ['Error: backend: screenshot: a file of that name exists', '<dialogs.fileExists>'],
    ['Error: backend: the disk is full', 'backend: the disk is full'],
    ['backend: screenshot: the path holds a control character', '<onboarding.folder.control_character>'],
    ['backend: the path steps up with ..', '<dialogs.parentStep>'],
    ['backend: the path names no file', '<dialogs.noName>'],
    ['backend: screenshot: the path is longer than the system takes', '<onboarding.folder.too_long>'],
    ['backend: the folder belongs to the system', '<onboarding.folder.system_folder>'],
    ["backend: the folder is the application's data folder", '<onboarding.folder.inside_data>'],
    ['backend: screenshot: not a PNG picture', '<dialogs.notPng>'],
  ])('%s reads %s', (rejection, shown) => {
    expect(typedSaveError(new Error(rejection.replace(/^Error: /, '')), t)).toBe(shown);
    expect(typedSaveError(rejection, t)).toBe(shown);
  });
  it('names the extension a file must end in', () => {
    const named = (key: string, args?: Record<string, unknown>) => `<${key}:${String(args?.ext)}>`;
    expect(typedSaveError('backend: screenshot: the name must end in .png', named)).toBe('<dialogs.wrongExtension:.png>');
    expect(typedSaveError('backend: the name must end in .mp4', named)).toBe('<dialogs.wrongExtension:.mp4>');
  });
  it('joins the recordings folder and the name', () => {
    expect(joinPath('/v', 'a.png')).toBe('/v/a.png');
    expect(joinPath('/v/', 'a.png')).toBe('/v/a.png');
    expect(joinPath('', 'a.png')).toBe('a.png');
  });
});
