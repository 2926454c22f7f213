import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
// @ts-expect-error the generator is a plain Node script without types
import { collect, ffmpegFacts, parseCopyright, renderText } from '../scripts/licenses.mjs';
import { filterGroups, type LicenseData } from '../src/settings/licenses';

const MIT = 'MIT License\n\nCopyright (c) 2020 Shared Authors\n\nPermission is hereby granted, free of charge...\n';
const COPYRIGHT = `Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: foo
Source: https://example.org/foo

Files: *
Copyright: 2001-2020 Foo Developers
 2021 Another Holder
License: BSD-3-Clause

Files: debian/*
Copyright: 2022 Some Maintainer
License: GPL-2+

License: BSD-3-Clause
 Redistribution and use in source and binary forms...
 .
 Neither the name...
`;

// Two packages with one licence text (one nested below the other), a
// development tool, and a Debian library with its copyright file.
const root = mkdtempSync(join(tmpdir(), 'dl-licenses-'));
afterAll(() => rmSync(root, { recursive: true, force: true }));
const put = (path: string, text: string) => {
  mkdirSync(dirname(join(root, path)), { recursive: true });
  writeFileSync(join(root, path), text);
};
put(
  'package-lock.json',
  JSON.stringify({
    lockfileVersion: 3,
    packages: {
      '': { name: 'app', dependencies: { alpha: '1.0.0' } },
      'node_modules/alpha': { version: '1.0.0', license: 'MIT' },
      'node_modules/alpha/node_modules/beta': { version: '2.1.0', license: 'MIT' },
      'node_modules/devtool': { version: '9.9.9', license: 'Apache-2.0', dev: true },
      'node_modules/@esbuild/other-platform': { version: '1.0.0', license: 'MIT', optional: true },
      'node_modules/bare': { version: '0.1.0', license: 'ISC' },
    },
  }),
);
put('node_modules/alpha/package.json', JSON.stringify({ name: 'alpha', repository: 'git+https://github.com/a/alpha.git' }));
put('node_modules/alpha/LICENSE', MIT);
put('node_modules/alpha/node_modules/beta/package.json', JSON.stringify({ name: 'beta', repository: { url: 'github:b/beta' } }));
put('node_modules/alpha/node_modules/beta/LICENSE.md', MIT.replace(/\n/g, '\r\n'));
put('node_modules/devtool/LICENSE', 'Apache License 2.0\n');
put('node_modules/bare/package.json', JSON.stringify({ name: 'bare' }));
put('doc/libfoo-dev/copyright', COPYRIGHT);
put('common-licenses/GPL-2', 'GNU GENERAL PUBLIC LICENSE Version 2\n');
put('common-licenses/LGPL-2.1', 'GNU LESSER GENERAL PUBLIC LICENSE Version 2.1\n');

const ffmpeg = ffmpegFacts({
  versionOutput: 'ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers\n',
  buildconf: '  configuration:\n    --prefix=/usr\n    --enable-gpl\n',
  debianVersion: '7:5.1.9-0+deb12u1',
});
const input = (debian: { name: string; version: string }[]) => ({
  lockFile: join(root, 'package-lock.json'),
  packageRoot: root,
  debian,
  docDir: join(root, 'doc'),
  commonLicensesDir: join(root, 'common-licenses'),
  ffmpeg,
});
const debian = [
  { name: 'libmissing-dev', version: '1' },
  { name: 'libfoo-dev', version: '1.2-3' },
];

describe('licence data generator', () => {
  const data: LicenseData = collect(input(debian));

  it('lists the bundled packages and the Debian libraries in the shape of the interface', () => {
    expect(Object.keys(data)).toEqual(['ffmpeg', 'groups', 'notices', 'fullTexts']);
    expect(data.groups.map((g) => [g.id, g.components.map((c) => c.name)])).toEqual([
      ['npm', ['alpha', 'bare', 'beta']],
      ['debian', ['libfoo-dev']],
    ]);
    const [alpha, bare, beta] = data.groups[0].components;
    expect(alpha).toEqual({
      name: 'alpha',
      version: '1.0.0',
      license: 'MIT License',
      short: 'MIT',
      repo: 'https://github.com/a/alpha',
      notice: 0,
      copyrights: ['Copyright (c) 2020 Shared Authors'],
    });
    expect(beta.repo).toBe('https://github.com/b/beta');
    expect(bare.notice).toBeDefined();
    expect(data.notices[bare.notice!].text).toContain('ISC');
    expect(data.groups[1].components[0]).toEqual({
      name: 'libfoo-dev',
      version: '1.2-3',
      short: 'BSD-3-Clause',
      license: 'BSD 3-Clause "New" or "Revised" License',
      copyrights: ['2001-2020 Foo Developers', '2021 Another Holder'],
      repo: 'https://example.org/foo',
      notice: 2,
    });
  });

  it('keeps one notice per licence text, in order of first use', () => {
    const [alpha, bare, beta] = data.groups[0].components;
    expect(beta.notice).toBe(alpha.notice);
    expect(bare.notice).not.toBe(alpha.notice);
    expect(data.notices.map((n) => [n.id, n.license])).toEqual([
      [0, 'MIT'],
      [1, 'ISC'],
      [2, 'BSD-3-Clause'],
    ]);
    expect(data.notices[0].text).toBe(MIT.trim());
    expect(data.notices[2].text).toBe(COPYRIGHT.trim());
    const text = renderText(data);
    expect(text.split('Permission is hereby granted').length - 1).toBe(1);
    expect(text).toContain('GNU GENERAL PUBLIC LICENSE Version 2');
  });

  it('gives the same bytes for the same facts in any order', () => {
    const again = collect(input([...debian].reverse()));
    expect(JSON.stringify(again)).toBe(JSON.stringify(data));
    expect(renderText(again)).toBe(renderText(data));
  });

  it('finds generated components with the dialog filter', () => {
    expect(filterGroups(data.groups, ' BSD-3 ').map((g) => g.components.map((c) => c.name))).toEqual([['libfoo-dev']]);
    expect(filterGroups(data.groups, 'no such thing')).toEqual([]);
  });
});

describe('FFmpeg facts', () => {
  it('has every member the dialog shows', () => {
    expect(Object.keys(ffmpeg).sort()).toEqual(
      ['build', 'config', 'license', 'licenseNote', 'offer', 'projectUrl', 'short', 'sourceUrl', 'summary', 'tag', 'upstreamUrl', 'version'].sort(),
    );
    expect(ffmpeg.version).toBe('5.1.9');
    expect(ffmpeg.tag).toBe('7:5.1.9-0+deb12u1');
    expect(ffmpeg.config).toBe('--prefix=/usr\n--enable-gpl');
    expect(ffmpeg.sourceUrl).toBe('https://sources.debian.org/src/ffmpeg/7:5.1.9-0+deb12u1/');
    expect(ffmpeg.upstreamUrl).toBe('https://ffmpeg.org/releases/ffmpeg-5.1.9.tar.xz');
    expect(ffmpeg.offer).toContain(ffmpeg.sourceUrl);
  });

  it.each([
    ['--enable-gpl', 'GPL-2.0-or-later', 'GNU General Public License version 2 or later', ['GPL-2', 'LGPL-2.1']],
    ['--enable-gpl\n--enable-version3', 'GPL-3.0-or-later', 'GNU General Public License version 3 or later', ['GPL-3', 'LGPL-3']],
    ['--enable-version3', 'LGPL-3.0-or-later', 'GNU Lesser General Public License version 3 or later', ['LGPL-3', 'GPL-3']],
    ['--disable-doc', 'LGPL-2.1-or-later', 'GNU Lesser General Public License version 2.1 or later', ['LGPL-2.1']],
  ])('licence of a build with %j', (conf, short, license, texts) => {
    const f = ffmpegFacts({ versionOutput: 'ffmpeg version 6.0 Copyright', buildconf: `configuration:\n ${conf}\n`, debianVersion: '' });
    expect([f.short, f.license, f.version, f.tag]).toEqual([short, license, '6.0', '6.0']);
    const dir = join(root, 'all-licenses');
    for (const id of ['GPL-2', 'GPL-3', 'LGPL-2.1', 'LGPL-3']) put(`all-licenses/${id}`, `${id} text\n`);
    const got = collect({ ...input([]), commonLicensesDir: dir, ffmpeg: f }).fullTexts;
    expect(got.map((t: { id: string }) => t.id)).toEqual(texts);
  });
});

describe('Debian copyright files', () => {
  it('reads fields with continuation lines and empty-line dots', () => {
    const [header, main, , standalone] = parseCopyright(COPYRIGHT);
    expect(header.source).toBe('https://example.org/foo');
    expect(main.copyright).toBe('2001-2020 Foo Developers\n2021 Another Holder');
    expect(standalone.license).toBe('BSD-3-Clause\nRedistribution and use in source and binary forms...\n\nNeither the name...');
  });

  it('names the licence of an old-style file as the notice', () => {
    put('doc/libold-dev/copyright', 'This package was downloaded from x.org.\n\nCopyright 1999 Old Holder\n');
    const c = collect(input([{ name: 'libold-dev', version: '1' }])).groups[1].components[0];
    expect([c.short, c.copyrights]).toEqual(['see notice', ['Copyright 1999 Old Holder']]);
  });
});
