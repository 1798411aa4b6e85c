// Short matches played through the fake game, for specs that need recorded matches.
//
// playShortMatch() sends one small battle royale: a setup, two teams of two, one fight
// with hits, a knockdown, a kill and an assist, items used, a squad elimination and
// the end with team "alpha" winning; then waits until the program has saved it and
// returns its stored id. Names and hashes can be chosen, so a spec can use hostile
// names. The figures, under the default point settings and with the default names:
//   a1: 1 kill, 1 knockdown, 150 damage (R-301 Carbine), Shield Cell ×2, Syringe ×1
//   a2: 1 assist (Wingman), Syringe ×1; b1 and b2: 0 kills, b1 1 death.
'use strict';
const { waitFor } = require('./velmora');

function entity(p) {
  return {
    name: p.name, teamId: p.teamId, nucleusHash: p.hash, hardwareName: 'PC(Steam)', teamName: p.teamName,
    squadIndex: p.squad, character: p.character, skin: 'Default',
    pos: { x: p.x, y: 1000, z: 50 }, angles: { x: 0, y: 0, z: 0 },
    currentHealth: p.health === undefined ? 100 : p.health, maxHealth: 100, shieldHealth: p.shield === undefined ? 75 : p.shield, shieldMaxHealth: 75,
  };
}

function category(type) {
  return type.charAt(0).toLowerCase() + type.slice(1);
}

// The events of the short match. options: start (game seconds), serverId, map,
// playlist, players {a1, a2, b1, b2} each {name, hash}, teams {alpha, bravo}.
function shortMatchEvents(options = {}) {
  const start = options.start || 1767225600;
  const serverId = options.serverId || 'browser-short-' + start;
  const map = options.map || 'mp_rr_canyonlands_hu';
  const names = Object.assign({
    a1: { name: 'Alpha One', hash: 'short-a1' }, a2: { name: 'Alpha Two', hash: 'short-a2' },
    b1: { name: 'Bravo One', hash: 'short-b1' }, b2: { name: 'Bravo Two', hash: 'short-b2' },
  }, options.players || {});
  const teams = Object.assign({ alpha: 'Alpha', bravo: 'Bravo' }, options.teams || {});
  const a1 = Object.assign({ teamId: 2, teamName: teams.alpha, squad: 0, character: 'wraith', x: 100 }, names.a1);
  const a2 = Object.assign({ teamId: 2, teamName: teams.alpha, squad: 1, character: 'lifeline', x: 200 }, names.a2);
  const b1 = Object.assign({ teamId: 3, teamName: teams.bravo, squad: 0, character: 'bangalore', x: 1100 }, names.b1);
  const b2 = Object.assign({ teamId: 3, teamName: teams.bravo, squad: 1, character: 'gibraltar', x: 1200 }, names.b2);
  const events = [];
  let now = start;
  const add = (type, fields) => events.push({ type, fields: Object.assign({ timestamp: now, category: category(type) }, fields) });
  add('MatchSetup', {
    map, playlistName: options.playlist || 'Custom Duos', playlistDesc: 'browser test', aimAssistOn: true, serverId,
    datacenter: { timestamp: now, category: 'datacenter', name: 'tokyo' },
  });
  add('GameStateChanged', { state: 'WaitingForPlayers' });
  now += 1;
  for (const p of [a1, a2, b1, b2]) add('PlayerConnected', { player: entity(p) });
  for (const p of [a1, a2, b1, b2]) add('CharacterSelected', { player: entity(p) });
  now += 10;
  add('GameStateChanged', { state: 'Playing' });
  now += 30;
  add('InventoryUse', { player: entity(a1), item: 'Shield Cell', quantity: 2 });
  add('InventoryUse', { player: entity(a1), item: 'Syringe', quantity: 1 });
  add('InventoryUse', { player: entity(a2), item: 'Syringe', quantity: 1 });
  now += 30;
  add('PlayerDamaged', { attacker: entity(a1), victim: entity(Object.assign({}, b1, { shield: 15 })), weapon: 'R-301 Carbine', damageInflicted: 60 });
  now += 2;
  const b1Down = Object.assign({}, b1, { shield: 0, health: 0 });
  add('PlayerDamaged', { attacker: entity(a1), victim: entity(b1Down), weapon: 'R-301 Carbine', damageInflicted: 90 });
  add('PlayerDowned', { attacker: entity(a1), victim: entity(b1Down), weapon: 'R-301 Carbine' });
  now += 3;
  add('PlayerKilled', { attacker: entity(a1), victim: entity(b1Down), awardedTo: entity(a1), weapon: 'R-301 Carbine' });
  add('PlayerAssist', { assistant: entity(a2), victim: entity(b1Down), weapon: 'Wingman' });
  now += 5;
  add('SquadEliminated', { players: [entity(b1Down), entity(b2)], placement: 2 });
  now += 2;
  add('MatchStateEnd', { state: 'Resolution', winners: [entity(a1), entity(a2)] });
  return { events, start, end: now, serverId, map, players: { a1, a2, b1, b2 } };
}

// Plays the short match and resolves to its stored match id once it is saved: the new
// match is listed with its end (the save writes the end and the players in one
// transaction), and after that no match is being recorded (the recorder lets go of a
// match only once its save, and what follows the save, is done). "No match being
// recorded" alone proves nothing: the events have only been sent, and the program may
// not have read the setup yet, so the match's row can appear right after that answer.
async function playShortMatch(game, velmora, options = {}) {
  const before = await matchIds(velmora);
  const m = shortMatchEvents(options);
  for (const e of m.events) await game.event(e.type, e.fields);
  const id = await waitFor(async () => {
    const fresh = (await matchRows(velmora)).find((x) => !before.includes(x.id));
    if (!fresh || fresh.end_timestamp === null || fresh.end_timestamp === undefined) return null;
    const current = await velmora.api('GET', '/api/matches/current');
    if (!current.json || current.json.active !== false) return null;
    return fresh.id;
  }, { timeoutMs: 15_000, what: 'the short match to be saved' });
  return Object.assign({ id }, m);
}

async function matchRows(velmora) {
  const r = await velmora.api('GET', '/api/matches?limit=1000');
  if (r.status !== 200 || !r.json || !Array.isArray(r.json.matches)) throw new Error('match list: ' + r.status);
  return r.json.matches;
}

async function matchIds(velmora) {
  return (await matchRows(velmora)).map((x) => x.id);
}

module.exports = { shortMatchEvents, playShortMatch, matchIds };
