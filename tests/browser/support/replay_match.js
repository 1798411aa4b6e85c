// A short match played through the fake game for the movement replay: two players of
// two teams moving for 40 seconds, a pickup each, hits, a knockdown and a kill, a ring
// closing, and the end. Every event carries the players' positions.
'use strict';
const { waitFor } = require('./velmora');

const T0 = 1765000000;

function player(hash, name, teamId, x, y, yaw) {
  return { nucleusHash: hash, name, teamId, teamName: '', squadIndex: 0, character: hash === 'hash-a' ? 'Bangalore' : 'Wraith',
    pos: { x, y, z: 100 }, angles: { x: 0, y: yaw }, currentHealth: 100, maxHealth: 100 };
}
// Positions at second s: A walks east, B walks north.
const A = (s) => player('hash-a', 'Alpha', 2, -1500 + s * 40, -500, 0);
const B = (s) => player('hash-b', 'Bravo', 3, 500, -1500 + s * 40, 90);

// The recorder keeps at most one position sample per player per millisecond of its
// clock: after each event it has applied (a game state marker shows it) at least 2 ms
// pass before the next one.
async function send(game, velmora, n, type, fields) {
  await game.event(type, fields);
  const state = 'Playing-' + n;
  await game.event('GameStateChanged', { timestamp: fields.timestamp, state });
  await waitFor(async () => (await velmora.api('GET', '/api/realtime/stats')).json.game_state === state, { what: 'the event to be applied' });
  const applied = Date.now();
  await waitFor(() => Date.now() - applied >= 2, { intervalMs: 1, what: 'the sampling interval' });
}

async function playReplayMatch(game, velmora, map) {
  await game.event('MatchSetup', { timestamp: T0, map, playlistName: 'pl_test', serverId: 'replay-test' });
  const events = [
    ['InventoryPickUp', { timestamp: T0 + 2, player: A(2), item: 'R-301', quantity: 1 }],
    ['InventoryPickUp', { timestamp: T0 + 2, player: B(2), item: 'Flatline', quantity: 1 }],
    ['RingStartClosing', { timestamp: T0 + 4, stage: 0, center: { x: 0, y: 0, z: 0 }, currentRadius: 1800, endRadius: 900, shrinkDuration: 30 }],
  ];
  for (let s = 5; s <= 30; s += 5) {
    events.push(['WeaponSwitched', { timestamp: T0 + s, player: A(s), oldWeapon: '', newWeapon: 'R-301' }]);
    events.push(['WeaponSwitched', { timestamp: T0 + s, player: B(s), oldWeapon: '', newWeapon: 'Flatline' }]);
    if (s === 20 || s === 25) {
      events.push(['PlayerDamaged', { timestamp: T0 + s, attacker: A(s), victim: B(s), weapon: 'R-301', damageInflicted: 30 }]);
      events.push(['PlayerDamaged', { timestamp: T0 + s, attacker: B(s), victim: A(s), weapon: 'Flatline', damageInflicted: 12 }]);
    }
  }
  events.push(['PlayerKilled', { timestamp: T0 + 32, attacker: A(32), victim: B(32), awardedTo: A(32), weapon: 'R-301' }]);
  events.push(['WeaponSwitched', { timestamp: T0 + 38, player: A(38), oldWeapon: '', newWeapon: 'R-301' }]);
  let n = 0;
  for (const [type, fields] of events) await send(game, velmora, ++n, type, fields);
  await game.event('MatchStateEnd', { timestamp: T0 + 40, state: 'Resolution', winners: [A(40)] });
  // The recorder saves the match a moment after its end (its row exists from the setup on).
  const saved = await waitFor(async () => {
    const r = await velmora.api('GET', '/api/matches');
    const matches = (r.json && r.json.matches) || [];
    return matches.find((m) => m.end_state === 'Resolution');
  }, { timeoutMs: 20_000, what: 'the match to be saved with its end' });
  return saved.id;
}

module.exports = { playReplayMatch, T0 };
