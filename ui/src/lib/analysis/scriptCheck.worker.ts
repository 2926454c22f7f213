// The editor's script checker off the page's thread: each message
// {id, source} is answered with {id, diagnostics}, or diagnostics null when
// the compiler failed on that source. The compiler and its library texts
// load with this worker; the first answer waits for them.
import ts from 'typescript';
import apiDeclarations from './builtinViews/dusklanterns-api.d.ts.txt?raw';
import { createScriptChecker, type ScriptDiagnostic } from './scriptCheck';
import { es2020Libs } from './scriptCheckLibs';

export interface CheckRequest {
  id: number;
  source: string;
}
export interface CheckAnswer {
  id: number;
  diagnostics: ScriptDiagnostic[] | null;
}

const checker = createScriptChecker(ts, es2020Libs, apiDeclarations);
self.onmessage = (e: MessageEvent<CheckRequest>) => {
  const { id, source } = e.data;
  let diagnostics: ScriptDiagnostic[] | null = null;
  try {
    diagnostics = checker.check(source);
  } catch {
    // The editor keeps its syntax check for this source.
  }
  const answer: CheckAnswer = { id, diagnostics };
  self.postMessage(answer);
};
