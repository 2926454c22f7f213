// Type checking of a view script with the TypeScript compiler: the source is
// checked as plain JavaScript (checkJs, implicit any allowed) against the
// ES2020 library and the script interface declarations, in memory. The first
// parameter of the entry functions gets its interface type (`analyze(pull)`
// a DLPull, `summarize(results)` a list of DLPullResult) unless the author
// typed it, so members of the pull are checked; the declarations of those
// entry functions describe what a script defines and are left out, so any
// form of them (a function, a var) passes. Runs in the editor's worker
// and, for the tests, in Node; the caller passes the compiler module in.
import type * as TS from 'typescript';

export interface ScriptDiagnostic {
  from: number;
  to: number;
  severity: 'error' | 'warning' | 'info';
  message: string;
  code: number;
}

export interface ScriptChecker {
  // Syntax and type diagnostics of the source, positions in the source,
  // sorted by position.
  check(source: string): ScriptDiagnostic[];
}

const LIB_DIR = '/lib/';
const SCRIPT = '/view.js';
const API = '/dusklanterns/api.d.ts';
const ENTRY_TYPES: Record<string, string> = { analyze: 'DLPull', summarize: 'DLPullResult[]' };

// libs: file name ("lib.es2020.d.ts") → text, with every file it references.
export function createScriptChecker(ts: typeof TS, libs: Record<string, string>, apiDeclarations: string): ScriptChecker {
  const options: TS.CompilerOptions = {
    target: ts.ScriptTarget.ES2020,
    lib: ['lib.es2020.d.ts'],
    allowJs: true,
    checkJs: true,
    noImplicitAny: false,
    strict: false,
    noEmit: true,
    types: [],
    noResolve: true,
  };
  const fixed = new Map<string, string>([[API, withoutEntries(ts, apiDeclarations)]]);
  for (const [name, text] of Object.entries(libs)) fixed.set(LIB_DIR + name, text);
  let script = '';
  let version = 0;
  const snapshots = new Map<string, TS.IScriptSnapshot>();
  const textOf = (file: string) => (file === SCRIPT ? script : fixed.get(file));
  const host: TS.LanguageServiceHost = {
    getScriptFileNames: () => [API, SCRIPT],
    getScriptVersion: (file) => (file === SCRIPT ? String(version) : '0'),
    getScriptSnapshot: (file) => {
      if (file === SCRIPT) return ts.ScriptSnapshot.fromString(script);
      const text = fixed.get(file);
      if (text === undefined) return undefined;
      let snap = snapshots.get(file);
      if (!snap) snapshots.set(file, (snap = ts.ScriptSnapshot.fromString(text)));
      return snap;
    },
    getCurrentDirectory: () => '/',
    getCompilationSettings: () => options,
    getDefaultLibFileName: () => LIB_DIR + 'lib.es2020.d.ts',
    fileExists: (file) => textOf(file) !== undefined,
    readFile: (file) => textOf(file),
  };
  const service = ts.createLanguageService(host, ts.createDocumentRegistry());

  return {
    check(source) {
      const typed = withEntryTypes(ts, source);
      script = typed.text;
      version++;
      const found = [...service.getSyntacticDiagnostics(SCRIPT), ...service.getSemanticDiagnostics(SCRIPT)];
      const out = found.map((d): ScriptDiagnostic => {
        const start = d.start ?? 0;
        const from = typed.toSource(start);
        const to = Math.max(from, typed.toSource(start + (d.length ?? 0)));
        return { from, to, severity: severityOf(ts, d.category), message: ts.flattenDiagnosticMessageText(d.messageText, '\n'), code: d.code };
      });
      return out.sort((a, b) => a.from - b.from || a.to - b.to);
    },
  };
}

// The declarations with those of the entry functions blanked out.
function withoutEntries(ts: typeof TS, declarations: string): string {
  const file = ts.createSourceFile(API, declarations, ts.ScriptTarget.ES2020, true, ts.ScriptKind.TS);
  let text = declarations;
  for (const st of file.statements) {
    if (ts.isFunctionDeclaration(st) && st.name && Object.prototype.hasOwnProperty.call(ENTRY_TYPES, st.name.text)) {
      const start = st.getStart(file);
      text = text.slice(0, start) + ' '.repeat(st.end - start) + text.slice(st.end);
    }
  }
  return text;
}

function severityOf(ts: typeof TS, category: TS.DiagnosticCategory): ScriptDiagnostic['severity'] {
  if (category === ts.DiagnosticCategory.Error) return 'error';
  if (category === ts.DiagnosticCategory.Warning) return 'warning';
  return 'info';
}

interface Insertion {
  at: number; // position in the source
  text: string;
}

// The source with a JSDoc type in front of the first parameter of each
// top-level entry function that has none, and the way back from a position
// in that text to one in the source.
export function withEntryTypes(ts: typeof TS, source: string): { text: string; toSource(pos: number): number } {
  const file = ts.createSourceFile(SCRIPT, source, ts.ScriptTarget.ES2020, true, ts.ScriptKind.JS);
  const insertions: Insertion[] = [];
  const consider = (name: string, fn: TS.SignatureDeclaration | undefined, holder: TS.Node) => {
    const type = Object.prototype.hasOwnProperty.call(ENTRY_TYPES, name) ? ENTRY_TYPES[name] : undefined;
    const first = fn?.parameters[0];
    // The author's own type (an inline type or @param, or a @type on the function) wins.
    if (!type || !first || ts.getJSDocType(first) || ts.getJSDocTypeTag(holder) || ts.getJSDocTypeTag(fn!)) return;
    insertions.push({ at: first.getStart(file), text: `/** @type {${type}} */ ` });
  };
  for (const st of file.statements) {
    if (ts.isFunctionDeclaration(st) && st.name) consider(st.name.text, st, st);
    else if (ts.isVariableStatement(st)) {
      for (const d of st.declarationList.declarations) {
        const init = d.initializer;
        if (ts.isIdentifier(d.name) && init && (ts.isFunctionExpression(init) || ts.isArrowFunction(init))) consider(d.name.text, init, st);
      }
    }
  }
  insertions.sort((a, b) => a.at - b.at);
  let text = '';
  let last = 0;
  for (const ins of insertions) {
    text += source.slice(last, ins.at) + ins.text;
    last = ins.at;
  }
  text += source.slice(last);
  return {
    text,
    toSource(pos) {
      let shift = 0;
      for (const ins of insertions) {
        const start = ins.at + shift;
        if (pos < start) break;
        if (pos < start + ins.text.length) return ins.at;
        shift += ins.text.length;
      }
      return pos - shift;
    },
  };
}
