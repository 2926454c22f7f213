import { describe, expect, it } from 'vitest';
import de from '../src/i18n/locales/de.json';
import en from '../src/i18n/locales/en.json';
import { builtinViews } from '../src/lib/analysis/builtinViews';
import {
  addNpcIds,
  blankView,
  builtinKey,
  cellEntries,
  cleanStrings,
  compareCells,
  entryText,
  defaultParams,
  gatherPulls,
  hasSummarize,
  listItems,
  missingFeature,
  NotAView,
  preparedSource,
  publishFailure,
  pullScope,
  pullsNote,
  readView,
  resultBlocks,
  runOverPulls,
  scriptTexts,
  shareString,
  sourceHash,
  translatableTexts,
  viewText,
  shownName,
  type ViewRecord,
} from '../src/lib/analysis/views';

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

describe('settings values', () => {
  it.each([
    ['a, b;c\nd', ['a', 'b', 'c', 'd']],
    [' a ,, a ; b ', ['a', 'b']],
    ['', []],
    [undefined, []],
  ])('the stored list %j holds %j', (text, items) => {
    expect(listItems(text)).toEqual(items);
  });

  it.each([
    ['', '12 34,56', '12, 34, 56'],
    ['12', '0 12, 7', '12, 7'],
    ['12, 7', '', '12, 7'],
  ])('typed NPC ids %j + %j give %j', (current, typed, want) => {
    expect(addNpcIds(current, typed)).toEqual(want);
  });

  it('defaults start every setting at its default', () => {
    const v = view({
      params: [
        { key: 'n', label: 'N', type: 'number', default: 3 },
        { key: 'b', label: 'B', type: 'boolean', default: true },
        { key: 'e', label: 'E', type: 'npcs', default: undefined },
      ],
    });
    expect(defaultParams(v)).toEqual({ n: 3, b: true, e: '' });
  });
});

describe('runs', () => {
  it('the source hash multiplies by 31 and wraps to 32 bits', () => {
    expect(sourceHash('ab')).toBe(97 * 31 + 98);
    const long = 'x'.repeat(5000);
    expect(Number.isInteger(sourceHash(long)) && Math.abs(sourceHash(long)) <= 2 ** 31).toBe(true);
    expect(sourceHash('abc')).not.toBe(sourceHash('acb'));
  });

  it.each([
    ['function summarize(results) {}', true],
    ['function  summarize (r) {}', true],
    ['const summarize = (r) => r;', true],
    ['// summarize(results) is missing\nfunction analyze() {}', false],
    ['function summarizeAll() {}', false],
  ])('%j has summarize: %s', (src, want) => {
    expect(hasSummarize(src)).toBe(want);
  });

  const ok = (data: unknown, logs: string[] = []) => ({ ok: true, result: { data, view: [{ type: 'text', text: String(data) }] }, error: null, logs, ms: 5 });
  const bad = (error: string, logs: string[] = []) => ({ ok: false, result: null, error, logs, ms: 1 });
  const ctx = (n: number) => ({ recordingId: `r${n}`, pull: n });
  const tr = (key: string, vars: Record<string, unknown>) => `${key}${JSON.stringify(vars)}`;
  it.each([
    {
      name: 'all pulls analysed',
      answers: [ok(1), ok(2)],
      used: 2,
      failure: null,
      note: 'views.pullsUsed{"n":2,"total":2}',
    },
    {
      name: 'a missing package, a failure and a cancel are counted; the failure logs are kept',
      answers: [ok(1), bad('no_package'), bad('boom', ['line 1']), bad('cancelled')],
      used: 1,
      failure: null,
      note: 'views.pullsUsed{"n":1,"total":4} · views.pullsNoPackage{"n":1} · views.pullsFailed{"n":1} · views.pullsCancelled{"n":1}',
      logs: ['line 1'],
    },
    {
      name: 'nothing succeeded: the first real failure wins over missing packages',
      answers: [bad('no_package'), bad('first'), bad('second')],
      used: 0,
      failure: 'first',
      note: 'views.pullsUsed{"n":0,"total":3} · views.pullsNoPackage{"n":1} · views.pullsFailed{"n":2}',
    },
    {
      name: 'nothing succeeded and nothing failed for real: no package',
      answers: [bad('cancelled'), bad('no_package')],
      used: 0,
      failure: 'no_package',
      note: 'views.pullsUsed{"n":0,"total":2} · views.pullsNoPackage{"n":1} · views.pullsCancelled{"n":1}',
    },
  ])('$name', ({ answers, used, failure, note, logs }) => {
    const contexts = answers.map((_, i) => ctx(i + 1));
    const got = gatherPulls(contexts, answers);
    expect(got.counts.used).toBe(used);
    expect(got.failure?.error ?? null).toBe(failure);
    expect(pullsNote(got.counts, tr)).toBe(note);
    if (logs) expect(got.otherLogs).toEqual(logs);
    // Each successful result carries its own pull's context.
    expect(got.results.map((r) => r.pull)).toEqual(contexts.filter((_, i) => answers[i].ok));
    expect(got.results.every((r) => r.view.length === 1)).toBe(true);
  });

  it.each([
    ['whole fight, all targets', null, [], 0, undefined],
    ['a phase the pull has', { name: 'P2', start: 10, end: 20.5 }, [{ name: 'P1', start: 0, end: 9 }, { name: 'P2', start: 12, end: 30 }], 0, { fromMs: 12000, toMs: 30000 }],
    ['a phase the pull lacks', { name: 'P3', start: 40, end: 50 }, [{ name: 'P1', start: 0, end: 9 }], 0, { fromMs: Number.MAX_SAFE_INTEGER, toMs: Number.MAX_SAFE_INTEGER }],
    ['a target alone', null, [], 9001, { targets: [9001] }],
  ])('scope: %s', (_, phase, spans, target, want) => {
    expect(pullScope(phase, spans, target)).toEqual(want);
  });

  it.each([
    [{ kind: 'api', code: 'conflict', message: 'c', details: { rev: 7 } }, { key: 'views.publishOlder', rev: '7' }],
    [{ kind: 'api', code: 'conflict', message: 'c', details: null }, { key: 'views.publishFailed' }],
    [{ kind: 'api', code: 'forbidden', message: 'f', details: { rev: 7 } }, { key: 'views.publishFailed' }],
    ['backend: io', { key: 'views.publishFailed' }],
  ])('a publish refused with %j shows %j', (rejection, want) => {
    expect(publishFailure(rejection)).toEqual(want);
  });
});

describe('translations', () => {
  it('keeps only texts still translatable, trimmed and non-empty; drops empty languages', () => {
    const v = view({
      name: 'Waves',
      source: "t('Wave {n}', { n }); t('Wave ' + n)",
      strings: { de: { Waves: ' Wellen ', 'Wave {n}': 'Welle {n}', 'Gone text': 'Weg', 'Wave ': 'x' }, fr: { Waves: '  ' } },
    });
    expect(cleanStrings(v)).toEqual({ de: { Waves: 'Wellen', 'Wave {n}': 'Welle {n}' } });
    expect(cleanStrings(view({ strings: { de: { nothing: 'x' } } }))).toBeUndefined();
  });

  it.each([
    ['builtin-coiled-altar-fixation', 'coiledAltarFixation'],
    ['builtin-shield-damage', 'shieldDamage'],
  ])('%s reads its catalogue texts under %s', (id, key) => {
    expect(builtinKey(id)).toBe(key);
    expect(en.views.builtins).toHaveProperty(key);
  });

  // A new view is stored as "Neue Auswertung" in every language; it is shown
  // by the catalogue's name until the user names it.
  it.each([
    ['a new view in English', {}, 'en', 'New view'],
    ['a new view in German', {}, 'de', 'Neue Auswertung'],
    ['a named view', { name: 'Waves', strings: { de: { Waves: 'Wellen' } } }, 'de', 'Wellen'],
    ['a named view without its language', { name: 'Waves' }, 'en', 'Waves'],
  ])('shows %s by its name', (_what, over, lang, shown) => {
    const v = { ...blankView('Ayla', null), ...over };
    expect(blankView('Ayla', null).name).toBe('Neue Auswertung');
    expect(shownName(v, lang, lang === 'de' ? 'Neue Auswertung' : 'New view')).toBe(shown);
  });

  it('every text of the built-ins has a German translation', () => {
    for (const v of builtinViews()) {
      const missing = translatableTexts(v).filter((x) => !v.strings?.de?.[x]);
      expect([v.id, missing]).toEqual([v.id, []]);
      expect(viewText(v, 'de', v.name)).not.toBe(v.name);
      expect(viewText(v, 'en', v.name)).toBe(v.name);
    }
  });
});

describe('a run over several pulls', () => {
  const ok = (data: unknown, logs: string[] = []) => ({ ok: true, result: { data, view: [] }, error: null, logs, ms: 3 });
  const bad = (error: string, logs: string[] = []) => ({ ok: false, result: null, error, logs, ms: 1 });
  const pulls = [1, 2, 3].map((n) => ({ id: `r${n}`, context: { recordingId: `r${n}`, pull: n } }));
  const tr = (key: string, vars: Record<string, unknown>) => `${key}:${Object.values(vars).join('/')}`;
  function runner(answers: ReturnType<typeof ok>[], summary = ok('sum', ['summary log'])) {
    const calls: { pulls?: unknown; results?: unknown } = {};
    let clock = 100;
    return {
      calls,
      r: {
        runPulls: async (_id: string, list: unknown) => ((calls.pulls = list), (clock += 40), answers),
        runSummary: async (_s: string, results: unknown) => ((calls.results = results), (clock += 2), summary),
        now: () => clock,
      },
    };
  }
  const run = { runId: 'run-1', pulls, source: 'prepared', rawSource: 'function analyze() {}\nfunction summarize(r) {}', params: { n: 1 } };

  it('summarizes the successful pulls with their contexts; failure logs come first, the time is the whole run', async () => {
    const { r, calls } = runner([ok(1), bad('boom', ['pull 2 log']), ok(3)]);
    const out = await runOverPulls(r, run, tr);
    expect(calls.results).toEqual([
      { pull: pulls[0].context, data: 1, view: [] },
      { pull: pulls[2].context, data: 3, view: [] },
    ]);
    expect([out.answer.ok, out.answer.logs, out.answer.ms, out.note, out.keep]).toEqual([true, ['pull 2 log', 'summary log'], 42, 'views.pullsUsed:2/3 · views.pullsFailed:1', true]);
  });

  it('a cancelled pull keeps the outcome out of the cache', async () => {
    const { r } = runner([ok(1), bad('cancelled'), bad('cancelled')]);
    const out = await runOverPulls(r, run, tr);
    expect([out.answer.ok, out.keep, out.note]).toEqual([true, false, 'views.pullsUsed:1/3 · views.pullsCancelled:2']);
  });

  it('without a successful pull no summary runs; without summarize nothing runs at all', async () => {
    const { r, calls } = runner([bad('no_package'), bad('no_package'), bad('no_package')]);
    const out = await runOverPulls(r, run, tr);
    expect([out.answer.error, calls.results, out.note]).toEqual(['no_package', undefined, 'views.pullsUsed:0/3 · views.pullsNoPackage:3']);
    const none = runner([]);
    const single = await runOverPulls(none.r, { ...run, rawSource: 'function analyze() {}' }, tr);
    expect([single.answer.error, none.calls.pulls]).toEqual(['no_summarize', undefined]);
  });
});

describe('result table cells', () => {
  const other = { recordingId: 'r-2', pull: 4 };
  it.each([
    ['a player entry with a time', { player: 'Ayla-Ragnaros-EU', t: 61_500, tone: 'bad' }, [['Ayla', 61_500, undefined]]],
    ['a text entry with a tip', { text: 'stood in fire', tip: 'twice', tone: 'warn' }, [['stood in fire', undefined, undefined]]],
    ['a numeric text', { text: 3 }, [['3', undefined, undefined]]],
    ['a list of entries keeps its order', [{ player: 'Bor-X', t: 2000 }, { text: 'late', t: 9000, pull: other }], [['Bor', 2000, undefined], ['late', 9000, other]]],
    ['an entry carrying another pull', { text: 'R', t: 1000, pull: other }, [['R', 1000, other]]],
  ])('%s', (_, value, want) => {
    const got = cellEntries(value);
    expect(got?.map((e) => [entryText(e), e.t, e.pull])).toEqual(want);
  });

  it.each([
    ['a plain number', 42],
    ['a text', 'Ayla'],
    ['absent', undefined],
    ['null', null],
    ['an empty list', []],
    ['a list with a plain text among entries', [{ text: 'a' }, 'b']],
    ['an object without text or player', { value: 3, t: 1000 }],
    ['an empty player', { player: '' }],
  ])('%s is no entry and is formatted by the column', (_, value) => {
    expect(cellEntries(value)).toBeNull();
  });

  it('drops a time that is not a finite number, so the entry does not seek', () => {
    expect(cellEntries({ text: 'x', t: '12' })?.[0].t).toBeUndefined();
    expect(cellEntries({ text: 'x', t: Number.NaN })?.[0].t).toBeUndefined();
  });

  it('sorts numbers by difference, entries by what they show, absent as empty text', () => {
    const column = [{ player: 'Cid-X' }, 7, undefined, [{ text: 'b' }, { text: 'a' }], { text: 'Ayla' }, 'Bor', 3];
    const rows = column.filter((v) => typeof v !== 'number').map((v) => ({ v }));
    const texts = rows.sort((a, b) => compareCells(a.v, b.v, 'en')).map((r) => r.v);
    expect(texts).toEqual([undefined, { text: 'Ayla' }, [{ text: 'b' }, { text: 'a' }], 'Bor', { player: 'Cid-X' }]);
    expect(compareCells(10, 9)).toBeGreaterThan(0);
    expect(compareCells(2, 10)).toBeLessThan(0);
  });
});

describe('what the script engine lacks', () => {
  it.each([
    ['a missing global', 'structuredClone is not defined (structuredClone is not available in this script engine)\nanalyze@eval_script:3:5', { name: 'structuredClone', flag: false }],
    ['the regular expression flag', 'invalid regular expression flag v (the RegExp flag v is not available in this script engine)\n@eval_script:1:9', { name: 'v', flag: true }],
    ['a note only in the stack', 'boom\nf@eval_script:1:1 (x is not available in this script engine)', null],
    ['any other error', 'x is not a function', null],
    ['no error', null, null],
  ])('reads %s', (_what, error, want) => {
    expect(missingFeature(error)).toEqual(want);
  });

  it('names it in both languages', () => {
    for (const lang of [en, de]) {
      expect(lang.views.notAvailable).toContain('{name}');
      expect(lang.views.regexpFlagV).toMatch(/\bv\b/);
    }
    expect(de.views.notAvailable).not.toBe(en.views.notAvailable);
  });
});
