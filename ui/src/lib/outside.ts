// Opening something outside the window: a web page in the user's browser, a
// folder in the file manager, a file in its program. The back end answers
// with a failure when no such program could be started; that is said in a
// toast. The licence text file is the exception: the dialog shows the same
// texts, so a failure to open the file is ignored.
import { addonOpenFolder, openLicenses, openLogDir, openUrl } from '../api';
import { reportActionError } from './report';

const said = (key: string) => (e: unknown) => reportActionError(e, key);

export const openLink = (url: string): Promise<void> => openUrl(url).then(() => {}, said('errors.openLink'));
export const showLogFolder = (): Promise<void> => openLogDir().then(() => {}, said('errors.reveal'));
export const showAddonFolder = (logDir: string): Promise<void> => addonOpenFolder(logDir).then(() => {}, said('errors.reveal'));
export const openLicenceFile = (): Promise<void> => openLicenses().then(
  () => {},
  () => {},
);
