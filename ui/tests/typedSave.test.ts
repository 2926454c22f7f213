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
  ])('%s reads %s', (rejection, shown) => {
    expect(typedSaveError(new Error(rejection.replace(/^Error: /, '')), t)).toBe(shown);
    expect(typedSaveError(rejection, t)).toBe(shown);
  });
  it('joins the recordings folder and the name', () => {
    expect(joinPath('/v', 'a.png')).toBe('/v/a.png');
    expect(joinPath('/v/', 'a.png')).toBe('/v/a.png');
    expect(joinPath('', 'a.png')).toBe('a.png');
  });
});
