import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { parseHelpDocument, sectionSlug } from '../src/lib/help';
import { renderMarkdown } from '../src/lib/markdown';

const doc = (name: string) => readFileSync(resolve(__dirname, '../src/help', name), 'utf8');

describe('help document', () => {
  it('splits title, lead and numbered sections', () => {
    const parsed = parseHelpDocument(
      '# Help\r\n\r\nFirst lead line\r\n  second lead line  \r\n---\r\n## 3. Updates\r\nBody *one*.\r\n\r\n---\r\n## Über uns\r\ntext\r\n## 3. Updates\r\n## ???\r\n',
    );
    expect(parsed.title).toBe('Help');
    expect(parsed.lead).toBe('First lead line second lead line');
    expect(parsed.sections.map((s) => [s.id, s.title])).toEqual([
      ['updates', 'Updates'],
      ['ueber-uns', 'Über uns'],
      ['updates-2', 'Updates'],
      ['section', '???'],
    ]);
    // a trailing rule is dropped
    expect(parsed.sections[0].html).toBe('<p>Body <em>one</em>.</p>');
  });

  it.each([
    ['Größe & Schlüssel', 'groesse-schluessel'],
    ['  --Quick start in 5 minutes--  ', 'quick-start-in-5-minutes'],
    ['', 'section'],
  ])('slug of %j', (title, slug) => expect(sectionSlug(title)).toBe(slug));

  it('ships fourteen sections in both languages, the player keys as a table', () => {
    const en = parseHelpDocument(doc('en.md'));
    const de = parseHelpDocument(doc('de.md'));
    expect(en.sections).toHaveLength(14);
    expect(de.sections).toHaveLength(14);
    expect(new Set(en.sections.map((s) => s.id)).size).toBe(14);
    expect(en.sections[5].html).toContain('<table>');
    expect(de.sections[5].html).toContain('<table>');
  });
});

describe('Markdown renderer', () => {
  it('escapes every text and gives links only a data target', () => {
    const html = renderMarkdown('<img src=x onerror=alert(1)> [see **this**](https://x.test/"><b>) `<b>`');
    expect(html).toBe(
      '<p>&lt;img src=x onerror=alert(1)&gt; <a data-href="https://x.test/&quot;&gt;&lt;b&gt;">see <strong>this</strong></a> <code>&lt;b&gt;</code></p>',
    );
    expect(html).not.toMatch(/\shref=/);
  });

  it('renders headings, lists, tables, rules and fenced code', () => {
    const md = [
      '### Head',
      '- one',
      '- two **b**',
      '',
      '1. first',
      '2. second',
      '',
      '| Key | Action |',
      '| --- | --- |',
      '| Space | Play |',
      '',
      '***',
      '```',
      'a < b',
      '```',
      '# not a heading here',
    ].join('\n');
    expect(renderMarkdown(md)).toBe(
      '<h3>Head</h3><ul><li>one</li><li>two <strong>b</strong></li></ul><ol><li>first</li><li>second</li></ol>' +
        '<table><thead><tr><th>Key</th><th>Action</th></tr></thead><tbody><tr><td>Space</td><td>Play</td></tr></tbody></table>' +
        '<hr><pre><code>a &lt; b</code></pre><p># not a heading here</p>',
    );
  });

  it('leaves underscores inside words alone', () => {
    expect(renderMarkdown('snake_case_name and _italic_')).toBe('<p>snake_case_name and <em>italic</em></p>');
  });
});
