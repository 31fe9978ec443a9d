// Seeded rounds of settings edits on two and three devices, in both remote modes: devices that
// change different keys keep both, a key changed on several devices is asked about once per
// version, and in the end every device holds the same settings. A failure names its seed;
// VELT_SYNC_SEED replays it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MODES, SHARED, OWN, ok, device, server, copiesOf, converge, answer } from './settings_devices.mjs';

for (const [mode, kind] of MODES) {
  test(`${mode}: seeded edits of two and three devices, of different keys and of one key`, async (t) => {
    const dav = await server(kind, t);
    if (!dav) return;
    const seed = Number(process.env.VELT_SYNC_SEED ?? Math.floor(Math.random() * 2 ** 31));
    t.diagnostic(`seed ${seed}`);
    const rand = mulberry32(seed);
    for (const count of [2, 3]) {
      // Each run its own vault folder on the one server.
      await run(dav.url, `run-${count}`, mode, count, rand, `seed ${seed}, ${mode}, ${count} devices`);
    }
  });
}

// Rounds of edits: in a round of different keys some devices change their own key; in a round of
// one key two or more change the shared one, once all agree. Every device then syncs, in a random
// order, and answers a conflict at once (a device not yet asked keeps the dispute open into the
// next rounds). Checked: before the first dispute nobody is asked anything; a dispute offers no
// more versions than devices changed the key, and a device is asked again only for a version it
// had not seen (so at most once less than there are versions); at the end every device holds
// each device's last value of its own key.
async function run(url, directory, mode, count, rand, why) {
  const devices = [];
  for (let i = 0; i < count; i++) devices.push(await device(url, mode, String.fromCharCode(65 + i), directory));
  for (const h of devices) await ok(h, 'configSync.syncNow');
  const own = {};  // key -> last value its device set
  let epoch = 0;   // rounds of one key so far
  let editors = 0; // devices that changed the shared key in the last such round
  const asked = new Map();  // device -> times asked in this epoch
  for (let round = 0; round < 6; round++) {
    const sameKey = rand() < 0.4;
    const where = `${why}, round ${round} (${sameKey ? 'one key' : 'different keys'})`;
    if (sameKey) {
      // A new dispute starts from settings all devices agree on; the last one may still be open
      // while other keys change (the rounds of different keys after it).
      await converge(devices, where);
      epoch++;
      asked.clear();
      const order = shuffle(devices.map((_, i) => i), rand);
      const n = 2 + Math.floor(rand() * (count - 1));
      editors = n;
      for (const i of order.slice(0, n)) await ok(devices[i], 'settings.set', { [SHARED]: `${SHARED}-${epoch}-${i}` });
    } else {
      for (let i = 0; i < count; i++) {
        if (rand() < 0.7) {
          const value = `${OWN[i]}-${round}-${Math.floor(rand() * 1000)}`;
          own[OWN[i]] = value;
          await ok(devices[i], 'settings.set', { [OWN[i]]: value });
        }
      }
    }
    for (const i of shuffle(devices.map((_, i) => i), rand)) {
      const h = devices[i];
      const state = await ok(h, 'configSync.syncNow');
      const copies = copiesOf(state);
      if (!sameKey && epoch === 0) assert.deepEqual(state.pendingApprovals, [], `${where}: ${h.label} asked ${JSON.stringify(state)}`);
      if (copies.length) {
        assert.ok(copies.length <= editors, `${where}: ${h.label} offered ${copies.length} versions of ${editors}`);
        const times = (asked.get(h) ?? 0) + 1;
        asked.set(h, times);
        // Each time asked again holds a version not seen before, of at most `editors`.
        assert.ok(times <= editors - 1, `${where}: ${h.label} asked ${times} times about ${editors} versions`);
        await answer(h, state, (n) => Math.floor(rand() * n));
      } else if (state.pendingApprovals.length) {
        await answer(h, state, () => 0);
      }
    }
  }
  const final = await converge(devices, why);
  for (const [k, v] of Object.entries(own)) assert.equal(final[k], v, `${why}: ${k} ${JSON.stringify(final)}`);
  if (epoch) assert.match(String(final[SHARED]), new RegExp(`^${SHARED}-\\d+-\\d+$`), why);
}

function shuffle(list, rand) {
  for (let i = list.length - 1; i > 0; i--) {
    const j = Math.floor(rand() * (i + 1));
    [list[i], list[j]] = [list[j], list[i]];
  }
  return list;
}

function mulberry32(a) {
  return () => {
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
