import { describe, expect, it } from 'vitest';
import { blankView, NotAView, preparedSource, readView, resultBlocks, scriptTexts, shareString, type ViewRecord } from '../src/lib/analysis/views';

const view = (o: Partial<ViewRecord> = {}): ViewRecord => ({ ...blankView('Ayla', 3429, new Date('2026-01-01T00:00:00Z')), id: 'v-1', name: 'Wellen', ...o });

describe('reading views', () => {
  it('a share string round-trips and may carry whitespace; the same JSON reads without prefix', async () => {
    const v = view({ rev: 4, builtin: true, origin: { guildId: 1, guildName: 'G', publishedBy: null } });
    const s = await shareString(v);
    expect(s.startsWith('DLVIEW1:')).toBe(true);
    expect(s).not.toMatch(/[+/=]/);
    const back = await readView(`  \n${s}\n `);
    expect(back.name).toBe('Wellen');
    expect(back.rev).toBe(4);
    expect(back.origin).toBeUndefined();
    expect(back.builtin).toBe(false);
    expect((await readView(JSON.stringify(v))).source).toBe(v.source);
  });

  it.each([
    ['another format', JSON.stringify({ ...view(), format: 'other' })],
    ['no source', JSON.stringify({ ...view(), source: 5 })],
    ['not JSON', 'hello'],
    ['a list', '[]'],
    ['a prefix over bytes that do not inflate', 'DLVIEW1:bm90IGRlZmxhdGU'],
  ])('%s is not a view', async (_, text) => {
    await expect(readView(text)).rejects.toBeInstanceOf(NotAView);
  });

  it('defaults the optional fields; rev 0 counts as 1; encounters keep integers', async () => {
    const v = await readView(JSON.stringify({ format: 'dusklanterns.view', id: 'x', name: 'n', source: '', rev: 0, encounters: [1, 'a', 2.5, 3], params: 'no' }));
    expect([v.description, v.author, v.rev, v.encounters, v.params]).toEqual(['', '', 1, [1, 3], []]);
  });
});

describe('script texts and preamble', () => {
  it('collects literal first arguments of t and dl.t once, skipping templates with placeholders', () => {
    const src = "t('Wave {n}', { n }); dl.t(\"Hit\"); t('Wave ' + n); x.t('no'); at('no'); t(`Tick ${i}`); t(`Plain`); t('Hit'); t('It\\'s')";
    expect(scriptTexts(src)).toEqual(['Wave {n}', 'Hit', 'Plain', "It's"]);
  });

  it('the preamble translates and fills placeholders, and keeps a script\'s own t', () => {
    const v = view({ strings: { de: { 'Wave {n}': 'Welle {n}' } }, source: 'var out = [t("Wave {n}", { n: 3 }), t("Other")];' });
    const run = new Function(`${preparedSource(v, 'de')}; return out;`) as () => string[];
    expect(run()).toEqual(['Welle 3', 'Other']);
    const own = view({ source: 'function t(s) { return "own:" + s; } var out = [t("a"), dl.t("a")];' });
    expect((new Function(`${preparedSource(own, 'de')}; return out;`) as () => string[])()).toEqual(['own:a', 'a']);
  });

  it('result blocks: a list is the blocks, an object its view and data; unknown types drop', () => {
    expect(resultBlocks([{ type: 'stats', items: [] }, { type: 'chart' }]).blocks).toHaveLength(1);
    const r = resultBlocks({ data: 7, view: [{ type: 'text', text: 'x' }, null] });
    expect([r.data, r.blocks.map((b) => b.type)]).toEqual([7, ['text']]);
    expect(resultBlocks(42)).toEqual({ blocks: [], data: null });
  });
});
