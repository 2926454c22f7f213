// The open-source licence data of the product: the interface's asset
// licenses.json and the plain-text THIRD-PARTY-LICENSES.txt of the
// installation, both from local facts only (package-lock.json and the licence
// files in node_modules, Debian's copyright files, the installed FFmpeg).
//   node scripts/licenses.mjs [--json FILE] [--text FILE]
// The same inputs give the same bytes.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// Libraries on the package list that only tests and benchmarks link.
const TEST_ONLY = new Set(['libgtest-dev', 'libgmock-dev', 'libbenchmark-dev', 'libclang-rt-14-dev']);

const LONG_NAMES = {
  '0BSD': 'BSD Zero Clause License',
  'Apache-2.0': 'Apache License 2.0',
  'BSD-2-Clause': 'BSD 2-Clause "Simplified" License',
  'BSD-3-Clause': 'BSD 3-Clause "New" or "Revised" License',
  'BSL-1.0': 'Boost Software License 1.0',
  'GPL-2.0-or-later': 'GNU General Public License v2.0 or later',
  'ISC': 'ISC License',
  'LGPL-2.1-or-later': 'GNU Lesser General Public License v2.1 or later',
  'MIT': 'MIT License',
  'MPL-2.0': 'Mozilla Public License 2.0',
  'OFL-1.1': 'SIL Open Font License 1.1',
  'Zlib': 'zlib License',
};
const longName = (short) => LONG_NAMES[short] ?? short;

const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : a.version < b.version ? -1 : a.version > b.version ? 1 : 0);
const unique = (list) => [...new Set(list)];

// Identical licence texts share one notice; `notice` is its index.
class Notices {
  list = [];
  #index = new Map();
  add(license, text) {
    const key = text.replace(/\r\n/g, '\n').trim();
    if (!key) return undefined;
    let id = this.#index.get(key);
    if (id === undefined) {
      id = this.list.length;
      this.#index.set(key, id);
      this.list.push({ id, license, text: key });
    }
    return id;
  }
}

const copyrightLines = (text) =>
  unique(
    text
      .split('\n')
      .map((l) => l.trim())
      .filter((l) => /^(copyright\b|\(c\)|©)/i.test(l) && !/^copyright (notice|holders?)\b/i.test(l)),
  );

function repoUrl(repository) {
  let url = typeof repository === 'string' ? repository : repository?.url;
  if (!url) return undefined;
  url = url.replace(/^git\+/, '').replace(/\.git$/, '').replace(/^git:\/\//, 'https://').replace(/^ssh:\/\/git@/, 'https://');
  const short = url.match(/^(?:github:)?([\w.-]+\/[\w.-]+)$/);
  if (short) return `https://github.com/${short[1]}`;
  return /^https?:\/\//.test(url) ? url : undefined;
}

function licenseFile(dir) {
  if (!existsSync(dir)) return null;
  const names = readdirSync(dir)
    .filter((n) => /^(licen[cs]e|copying)([._-].*)?$/i.test(n))
    .sort();
  return names.length ? readFileSync(join(dir, names[0]), 'utf8') : null;
}

// The packages the interface bundles: package-lock's entries that are not
// development-only, with the licence file each ships.
export function npmComponents(lockFile, packageRoot, notices) {
  const lock = JSON.parse(readFileSync(lockFile, 'utf8'));
  const out = [];
  for (const [path, entry] of Object.entries(lock.packages ?? {})) {
    if (!path.startsWith('node_modules/') || entry.dev || entry.link) continue;
    const dir = join(packageRoot, path);
    if (entry.optional && !existsSync(dir)) continue; // another platform's build
    const manifest = existsSync(join(dir, 'package.json')) ? JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8')) : {};
    const name = entry.name ?? manifest.name ?? path.slice(path.lastIndexOf('node_modules/') + 'node_modules/'.length);
    const short = String(entry.license ?? manifest.license ?? 'UNKNOWN');
    const text = licenseFile(dir);
    const component = { name, version: String(entry.version ?? manifest.version ?? ''), license: longName(short), short };
    const repo = repoUrl(manifest.repository) ?? (manifest.homepage?.startsWith('https://') ? manifest.homepage : undefined);
    if (repo) component.repo = repo;
    const notice = notices.add(short, text ?? `${name} ships no licence file; its package names the licence ${short}.`);
    if (notice !== undefined) component.notice = notice;
    const copyrights = text ? copyrightLines(text) : [];
    if (copyrights.length) component.copyrights = copyrights;
    out.push(component);
  }
  // One entry per name and version (a package can sit at several paths).
  const seen = new Set();
  return out.sort(byName).filter((c) => !seen.has(`${c.name}@${c.version}`) && seen.add(`${c.name}@${c.version}`));
}

// Debian's machine-readable copyright file as paragraphs of fields; a
// continuation line " ." is an empty line.
export function parseCopyright(text) {
  const paragraphs = [];
  for (const block of text.replace(/\r\n/g, '\n').split(/\n[ \t]*\n/)) {
    const fields = {};
    let last = null;
    for (const line of block.split('\n')) {
      if (/^\s/.test(line) && last) fields[last] += '\n' + (line.trim() === '.' ? '' : line.trim());
      else {
        const m = line.match(/^([\w-]+):\s?(.*)$/);
        if (m) fields[(last = m[1].toLowerCase())] = m[2].trim();
      }
    }
    if (Object.keys(fields).length) paragraphs.push(fields);
  }
  return paragraphs;
}

// A Debian package's facts from its copyright file: the licence and holders
// of its main files ("Files: *"), the upstream source, the whole file as text.
export function debianComponent(name, version, copyrightText, notices) {
  const paragraphs = parseCopyright(copyrightText);
  const header = paragraphs[0] ?? {};
  const main = paragraphs.find((p) => p.files && p.files.split(/\s+/).includes('*'));
  const component = { name, version };
  if (header.format && main?.license) {
    const short = main.license.split('\n')[0].trim();
    component.short = short;
    component.license = longName(short.replace(/\+$/, '-or-later'));
    const copyrights = (main.copyright ?? '').split('\n').map((l) => l.trim()).filter(Boolean);
    if (copyrights.length) component.copyrights = unique(copyrights);
  } else {
    component.short = 'see notice';
    component.license = 'See the copyright notice';
    const copyrights = copyrightLines(copyrightText);
    if (copyrights.length) component.copyrights = copyrights;
  }
  const source = (header.source ?? '').match(/https?:\/\/\S+/);
  if (source) component.repo = source[0];
  component.notice = notices.add(component.short, copyrightText);
  return component;
}

// The FFmpeg libraries' facts from `ffmpeg -version`, `ffmpeg -buildconf` and
// the Debian package's version (with its epoch).
export function ffmpegFacts({ versionOutput, buildconf, debianVersion }) {
  const upstream = (versionOutput.match(/^ffmpeg version (\S+)/m)?.[1] ?? '').split('-')[0] || 'unknown';
  const options = buildconf
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l.startsWith('--'));
  const gpl = options.includes('--enable-gpl');
  const v3 = options.includes('--enable-version3');
  const nonfree = options.includes('--enable-nonfree');
  const short = nonfree ? 'nonfree' : `${gpl ? 'GPL' : 'LGPL'}-${v3 ? '3.0' : gpl ? '2.0' : '2.1'}-or-later`;
  const license = nonfree
    ? 'nonfree and unredistributable'
    : `${gpl ? 'GNU General Public License' : 'GNU Lesser General Public License'} version ${v3 ? '3' : gpl ? '2' : '2.1'} or later`;
  const build = debianVersion || upstream;
  const sourceVersion = build;
  return {
    version: upstream,
    build: `Debian package ${build}`,
    config: options.join('\n'),
    license,
    short,
    tag: build,
    sourceUrl: `https://sources.debian.org/src/ffmpeg/${sourceVersion}/`,
    upstreamUrl: `https://ffmpeg.org/releases/ffmpeg-${upstream}.tar.xz`,
    projectUrl: 'https://ffmpeg.org/',
    summary:
      'DuskLanterns encodes and decodes video with the FFmpeg libraries (libavcodec, libavformat, libavutil, libswscale), linked dynamically from the Debian packages installed on the system.',
    licenseNote: gpl
      ? 'FFmpeg is licensed under the LGPL version 2.1 or later; this build enables GPL parts (--enable-gpl), so the libraries as built are covered by the GPL.'
      : 'FFmpeg is licensed under the LGPL version 2.1 or later.',
    offer: `DuskLanterns does not modify FFmpeg. The complete corresponding source code of the libraries it uses is Debian's source package ffmpeg ${build}, with Debian's build scripts, at\n${`https://sources.debian.org/src/ffmpeg/${sourceVersion}/`}\nand FFmpeg's release ${upstream} at\nhttps://ffmpeg.org/releases/ffmpeg-${upstream}.tar.xz`,
  };
}

// The licence texts that apply to FFmpeg, from Debian's common licences.
export function fullTexts(ffmpeg, commonLicensesDir) {
  // The LGPL 3 is a set of permissions on top of the GPL 3: both texts apply.
  const ids =
    { 'GPL-3.0-or-later': ['GPL-3', 'LGPL-3'], 'GPL-2.0-or-later': ['GPL-2', 'LGPL-2.1'], 'LGPL-3.0-or-later': ['LGPL-3', 'GPL-3'] }[
      ffmpeg.short
    ] ?? ['LGPL-2.1'];
  return ids
    .filter((id) => existsSync(join(commonLicensesDir, id)))
    .map((id) => ({ id, text: readFileSync(join(commonLicensesDir, id), 'utf8') }));
}

// The whole data set. `debian` is a list of {name, version}; their copyright
// files are read from docDir/<name>/copyright (a package without one is left out).
export function collect({ lockFile, packageRoot, debian, docDir, commonLicensesDir, ffmpeg }) {
  const notices = new Notices();
  const npm = npmComponents(lockFile, packageRoot, notices);
  const libs = [...debian]
    .filter((p) => existsSync(join(docDir, p.name, 'copyright')))
    .map((p) => debianComponent(p.name, p.version, readFileSync(join(docDir, p.name, 'copyright'), 'utf8'), notices))
    .sort(byName);
  return {
    ffmpeg,
    groups: [
      { id: 'npm', title: 'Interface (npm packages)', components: npm },
      { id: 'debian', title: 'Back end (Debian packages)', components: libs },
    ].filter((g) => g.components.length),
    notices: notices.list,
    fullTexts: fullTexts(ffmpeg, commonLicensesDir),
  };
}

// The same facts as one plain text.
export function renderText(data) {
  const rule = '='.repeat(78);
  const out = ['DuskLanterns: third-party components and their licences', rule, ''];
  const f = data.ffmpeg;
  out.push(`FFmpeg ${f.version} (${f.build})`, `Licence: ${f.license} (${f.short})`, f.summary, f.licenseNote);
  out.push(`Project: ${f.projectUrl}`, `Source: ${f.upstreamUrl}`, `Build scripts: ${f.sourceUrl}`, '', 'Source code offer:', f.offer);
  out.push('', 'Build configuration:', f.config, '');
  for (const g of data.groups) {
    out.push(rule, `${g.title} (${g.components.length})`, rule, '');
    for (const c of g.components) {
      out.push(`${c.name} ${c.version}`, `  Licence: ${c.license} (${c.short})`);
      if (c.repo) out.push(`  Source: ${c.repo}`);
      for (const line of c.copyrights ?? []) out.push(`  ${line}`);
      if (c.notice !== undefined) out.push(`  Licence text: notice ${c.notice + 1} below`);
      out.push('');
    }
  }
  out.push(rule, 'Licence texts', rule, '');
  for (const n of data.notices) out.push(`--- Notice ${n.id + 1} (${n.license}) ---`, '', n.text, '');
  for (const t of data.fullTexts) out.push(rule, `Full text: ${t.id}`, rule, '', t.text.replace(/\s+$/, ''), '');
  return out.join('\n');
}

// ---- the command line: the facts of this machine ----

const run = (cmd, args) => {
  try {
    return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch {
    return null;
  }
};

function debianPackages(listFile) {
  const names = readFileSync(listFile, 'utf8')
    .split('\n')
    .map((l) => l.replace(/#.*/, '').trim())
    .filter((n) => n.endsWith('-dev') && !TEST_ONLY.has(n));
  const versions = new Map();
  const out = run('dpkg-query', ['-W', '-f', '${Package}\t${Version}\n', ...names]) ?? '';
  for (const line of out.split('\n')) {
    const [name, version] = line.split('\t');
    if (name && version) versions.set(name.split(':')[0], version);
  }
  return names.filter((n) => versions.has(n)).map((name) => ({ name, version: versions.get(name) }));
}

function machineFfmpeg() {
  const versionOutput = run('ffmpeg', ['-hide_banner', '-version']);
  const buildconf = run('ffmpeg', ['-hide_banner', '-buildconf']) ?? '';
  const pkg = run('pkg-config', ['--modversion', 'libavcodec'])?.trim();
  const debianVersion = run('dpkg-query', ['-W', '-f', '${Version}', 'libavcodec-dev'])?.trim();
  return ffmpegFacts({
    versionOutput: versionOutput ?? `ffmpeg version ${debianVersion?.replace(/^\d+:/, '') ?? pkg ?? 'unknown'}`,
    buildconf,
    debianVersion,
  });
}

function write(file, text) {
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, text);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const ui = resolve(dirname(fileURLToPath(import.meta.url)), '..');
  const args = process.argv.slice(2);
  const opt = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? resolve(args[i + 1]) : null;
  };
  const data = collect({
    lockFile: join(ui, 'package-lock.json'),
    packageRoot: ui,
    debian: debianPackages(join(ui, '..', 'scripts', 'apt-packages.txt')),
    docDir: '/usr/share/doc',
    commonLicensesDir: '/usr/share/common-licenses',
    ffmpeg: machineFfmpeg(),
  });
  const json = opt('--json') ?? join(ui, 'dist', 'licenses.json');
  write(json, JSON.stringify(data) + '\n');
  const text = opt('--text');
  if (text) write(text, renderText(data));
}
