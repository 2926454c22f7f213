// The replay window's entry: takes its language from the page query.
import { createPinia } from 'pinia';
import { createApp, watch } from 'vue';
import { uiLog } from './api/commands';
import ReplayWindow from './components/replay/ReplayWindow.vue';
import { modal } from './directives/modal';
import { tooltip } from './directives/tooltip';
import { loadGameData } from './gamedata';
import { i18n, setLanguage } from './i18n';
import './styles/fonts';
import './styles/tokens.css';

// Errors go to the console and to the back end's log as one line.
function report(place: string, e: unknown): void {
  console.error(e);
  const text = e instanceof Error ? (e.stack ?? e.message) : String(e);
  void uiLog(`[ui:replay:${place}] ${text}`).catch(() => {});
}
window.addEventListener('unhandledrejection', (ev) => report('promise', ev.reason));
window.addEventListener('error', (ev) => report('window', ev.error ?? ev.message));
window.addEventListener('contextmenu', (ev) => {
  const el = ev.target as HTMLElement | null;
  if (!el?.closest('input, textarea, [contenteditable="true"]')) ev.preventDefault();
});

const lang = new URLSearchParams(location.search).get('lang');
const app = createApp(ReplayWindow);
app.config.errorHandler = (e, _vm, info) => report(info || 'vue', e);
app.use(createPinia());
app.use(i18n());
app.directive('tooltip', tooltip);
app.directive('modal', modal);
if (lang === 'de' || lang === 'en') setLanguage(lang);
app.mount('#app');
// The game data of the interface language, at once and on every change.
watch(i18n().global.locale, (l) => void loadGameData(l), { immediate: true });
