// The main window's entry.
import { createPinia } from 'pinia';
import { createApp, watch } from 'vue';
import App from './App.vue';
import { modal } from './directives/modal';
import { tooltip } from './directives/tooltip';
import { loadGameData } from './gamedata';
import { i18n, setLanguage } from './i18n';
import { startVideoLog } from './lib/library/videoLog';
import { reportUiError } from './lib/report';
import './styles/fonts';
import './styles/tokens.css';

// No context menu except on editable elements.
window.addEventListener('contextmenu', (e) => {
  const t = e.target as HTMLElement | null;
  if (t && (t.isContentEditable || t.closest('input, textarea'))) return;
  e.preventDefault();
});

const app = createApp(App);
app.use(createPinia());
app.use(i18n());
app.directive('tooltip', tooltip);
app.directive('modal', modal);
app.config.errorHandler = (err, _instance, info) => reportUiError(info || 'vue', err);
window.addEventListener('unhandledrejection', (e) => reportUiError('promise', e.reason));
window.addEventListener('error', (e) => {
  if (e.error) reportUiError('window', e.error);
});
setLanguage(i18n().global.locale.value);
app.mount('#app');
startVideoLog();
// The game data of the interface language, at once and on every change.
watch(i18n().global.locale, (lang) => void loadGameData(lang), { immediate: true });
