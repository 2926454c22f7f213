// The page the back end answers a spent or missing window address with
// ("reopen.html" beside the built pages): how to open the window again, in
// both catalogue languages, in the interface's colours. It needs no script:
// the back end sets the html element's lang to the interface language and the
// style shows that language's block.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

const locales = resolve(import.meta.dirname, '../src/i18n/locales');
const escape = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

export function reopenPageHtml() {
  const block = (lang) => {
    const texts = JSON.parse(readFileSync(resolve(locales, `${lang}.json`), 'utf8')).reopen;
    return `<section lang="${lang}"><h1>${escape(texts.title)}</h1><p>${escape(texts.body)}</p><ul><li>${escape(texts.start)}</li><li>${escape(texts.tray)}</li></ul></section>`;
  };
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="referrer" content="no-referrer"><title>DuskLanterns</title>
<style>
html,body{height:100%;margin:0}
body{background:#0B0E10;color:#eef0f4;font:15px/1.55 Sora,system-ui,sans-serif;display:flex;align-items:center;justify-content:center}
section{display:none;max-width:460px;padding:32px 36px;background:#121617;border:1px solid rgba(255,255,255,.08);border-radius:18px}
html:lang(en) section[lang=en],html:lang(de) section[lang=de]{display:block}
h1{font-size:19px;color:#00D47A;margin:0 0 10px}
p{color:#9aa3b2;margin:0 0 12px}
ul{margin:0;padding-left:20px;color:#eef0f4}
li{margin:4px 0}
</style></head>
<body>${block('en')}${block('de')}</body></html>
`;
}

// Vite: emits the page with every build.
export function reopenPage() {
  return {
    name: 'reopen-page',
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'reopen.html', source: reopenPageHtml() });
    },
  };
}
