// Message catalogues and the interface language.
import { createI18n } from 'vue-i18n';
import de from './locales/de.json';
import en from './locales/en.json';

export const LANGUAGES = [
  { value: 'de', label: 'Deutsch' },
  { value: 'en', label: 'English' },
] as const;
export type Lang = 'de' | 'en';

export const messages = { de, en };

export function isLang(v: unknown): v is Lang {
  return v === 'de' || v === 'en';
}

// The browser language's primary subtag when it is ours, else English.
export function initialLanguage(browser: string | undefined): Lang {
  const primary = (browser ?? '').split('-')[0].toLowerCase();
  return isLang(primary) ? primary : 'en';
}

export function makeI18n(locale: Lang) {
  return createI18n({
    legacy: false,
    locale,
    fallbackLocale: 'en',
    messages,
    missingWarn: false,
    fallbackWarn: false,
    // onboarding.s3log.step1 is the one message inserted as markup, on purpose
    warnHtmlMessage: false,
  });
}

// A key path whose segments may hold blanks ("inspect.specs.Beast Mastery").
export function keyPath(...segments: string[]): string {
  return segments
    .map((s, i) => (/^[A-Za-z0-9_]+$/.test(s) ? (i ? `.${s}` : s) : `['${s}']`))
    .join('');
}

type I18n = ReturnType<typeof makeI18n>;
let instance: I18n | null = null;

export function i18n(): I18n {
  if (!instance) instance = makeI18n(initialLanguage(globalThis.navigator?.language));
  return instance;
}

export function setLanguage(lang: string): void {
  if (!isLang(lang)) return;
  i18n().global.locale.value = lang;
  if (typeof document !== 'undefined') document.documentElement.lang = lang;
}

// A specialisation as the records keep it ("Beast Mastery") and a class key
// ("hunter") by their names in the interface language; the stored text when
// the catalogue has no such name.
export function specName(spec: string | null | undefined): string {
  if (!spec) return '';
  const path = keyPath('inspect', 'specs', spec);
  return i18n().global.te(path) ? i18n().global.t(path) : spec;
}
export function className(cls: string | null | undefined): string {
  if (!cls) return '';
  const path = keyPath('inspect', 'classes', cls.toLowerCase());
  return i18n().global.te(path) ? i18n().global.t(path) : cls;
}
