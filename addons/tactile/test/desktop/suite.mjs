// The set-up every real-desktop test file shares: a desktop of the file's own (its own X server,
// or with `compositor` 'sway' a headless sway, 'kwin' a headless KWin, and session bus), the add-on loaded on it and, unless told otherwise, one fixture application
// with its listApps id. `unsafe` false: the GNOME shell refuses its window list (gnome.mjs). `use` receives { desk, tactile, fx, id } once they are up. Returns the
// `skip` option for the file's tests (see skipWithoutDesktop).
import { after, before } from 'node:test';
import { Desktop, loadAddon, skipWithoutDesktop, waitForApp } from './desktop.mjs';

export function desktopSuite(use, { fixture = true, compositor, unsafe } = {}) {
  const skip = skipWithoutDesktop({ compositor });
  let desk;
  before(async () => {
    if (skip) return;
    desk = await Desktop.start({ compositor, unsafe });
    desk.enter();
    const tactile = loadAddon();
    const fx = fixture ? await desk.startFixture() : undefined;
    const id = fx ? (await waitForApp(tactile, fx.pid)).id : undefined;
    use({ desk, tactile, fx, id });
  });
  after(() => desk?.stop());
  return skip;
}
