// The replay window's entry: takes its language from the page query.
import { createPinia } from 'pinia';
import { createApp, watch } from 'vue';
import ReplayApp from './ReplayApp.vue';
import { modal } from './directives/modal';
import { tooltip } from './directives/tooltip';
import { loadGameData } from './gamedata';
import { i18n, setLanguage } from './i18n';
import './styles/fonts';
import './styles/tokens.css';

const app = createApp(ReplayApp);
app.use(createPinia());
app.use(i18n());
app.directive('tooltip', tooltip);
app.directive('modal', modal);
setLanguage(new URLSearchParams(location.search).get('lang') ?? i18n().global.locale.value);
app.mount('#app');
// The game data of the interface language, at once and on every change.
watch(i18n().global.locale, (lang) => void loadGameData(lang), { immediate: true });
