// The help document: a Markdown text with a "# " title, a lead and "## "
// sections, each rendered to HTML and given an id made from its title.
import { renderMarkdown } from './markdown';

export interface HelpSection {
  id: string;
  title: string;
  html: string;
}
export interface HelpDocument {
  title: string;
  lead: string;
  sections: HelpSection[];
}

const RULE_LINE = /^-{3,}$/;

// Lower case, German umlauts and ß spelled out, other runs of characters
// outside a-z and 0-9 turned into one "-", no hyphen at either end.
export function sectionSlug(title: string): string {
  const slug = title
    .toLowerCase()
    .replace(/ä/g, 'ae')
    .replace(/ö/g, 'oe')
    .replace(/ü/g, 'ue')
    .replace(/ß/g, 'ss')
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
  return slug || 'section';
}

export function parseHelpDocument(text: string): HelpDocument {
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  let title = '';
  const lead: string[] = [];
  const raw: { title: string; body: string[] }[] = [];
  for (const line of lines) {
    if (line.startsWith('# ')) {
      title = line.slice(2).trim();
    } else if (line.startsWith('## ')) {
      raw.push({ title: line.slice(3).replace(/^\s*\d+\.?\s*/, '').trim(), body: [] });
    } else if (raw.length) {
      raw[raw.length - 1].body.push(line);
    } else if (line.trim() && !RULE_LINE.test(line.trim())) {
      lead.push(line.trim());
    }
  }
  const used = new Map<string, number>();
  const sections = raw.map(({ title: sectionTitle, body }) => {
    const base = sectionSlug(sectionTitle);
    const n = (used.get(base) ?? 0) + 1;
    used.set(base, n);
    const html = renderMarkdown(body.join('\n')).replace(/(<hr>)+$/, '');
    return { id: n === 1 ? base : `${base}-${n}`, title: sectionTitle, html };
  });
  return { title, lead: lead.join(' '), sections };
}
