// The set-up wizard's steps as the wizard checks drive them.
import { WAIT } from './backend.mjs';

export const text = async (page, selector) => ((await page.textContent(selector)) ?? '').trim();

export async function toStep(page, step) {
  while (Number(await page.getAttribute('[data-part="wizard"]', 'data-step')) < step) {
    const at = Number(await page.getAttribute('[data-part="wizard"]', 'data-step'));
    await page.click(at === 1 ? '[data-action="wizard-start"]' : '[data-action="wizard-next"]');
    await page.waitForSelector(`[data-part="wizard"][data-step="${at + 1}"]`, WAIT);
  }
}
// Types a folder and waits for the check: the reason shown, or none.
export async function typeFolder(page, name, folder) {
  await page.fill(`[data-field="typed-${name}"]`, folder);
  await page.click(`[data-action="use-typed-${name}"]`);
  await page.waitForFunction(
    (n) => !document.querySelector(`[data-action="use-typed-${n}"]`)?.textContent?.includes('…') &&
      (document.querySelector(`[data-field="typed-${n}"]`)?.value === '' || !!document.querySelector('[data-part="folder-error"]')),
    name,
    WAIT,
  );
  return (await page.isVisible('[data-part="folder-error"]')) ? text(page, '[data-part="folder-error"]') : null;
}
