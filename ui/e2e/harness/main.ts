// A page of the shared widgets for the end-to-end check, built only by it.
import { createPinia } from 'pinia';
import { createApp } from 'vue';
import { modal } from '../../src/directives/modal';
import { tooltip } from '../../src/directives/tooltip';
import { loadGameData } from '../../src/gamedata';
import { i18n, setLanguage } from '../../src/i18n';
import '../../src/styles/fonts';
import '../../src/styles/tokens.css';
import AnalysisPage from './AnalysisPage.vue';
import CloudPage from './CloudPage.vue';
import Gallery from './Gallery.vue';
import LibraryBench from './LibraryBench.vue';
import LibraryPage from './LibraryPage.vue';
import MeterPage from './MeterPage.vue';
import NoticesPage from './NoticesPage.vue';
import PlayerPage from './PlayerPage.vue';
import ReplayBench from './ReplayBench.vue';
import ReplayShapes from './ReplayShapes.vue';
import RunDetailPage from './RunDetailPage.vue';
import ViewsPage from './ViewsPage.vue';

const page = new URLSearchParams(location.search).get('page');
const pages = {
  player: PlayerPage,
  bench: LibraryBench,
  library: LibraryPage,
  notices: NoticesPage,
  analysis: AnalysisPage,
  meter: MeterPage,
  cloud: CloudPage,
  'replay-bench': ReplayBench,
  'replay-shapes': ReplayShapes,
  views: ViewsPage,
  run: RunDetailPage,
} as const;
const app = createApp(pages[page as keyof typeof pages] ?? Gallery);
app.use(createPinia());
app.use(i18n());
app.directive('tooltip', tooltip);
app.directive('modal', modal);
setLanguage(new URLSearchParams(location.search).get('lang') ?? 'en');
void loadGameData(String(i18n().global.locale.value));
app.mount('#app');
