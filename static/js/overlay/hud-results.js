// The broadcast HUD's "results" (overall standings between games) and "champion" (the
// winning team) views, built as elements from the HUD data; every name goes in as
// text. Node's test runner builds them with a stand-in document.
import { el, text, num } from '../common.js';
import { teamColor, resultColumns, resultCell, rankChange, gameLabel, mapLabel } from './hud-model.js';


// The results view's nodes, or null while it is hidden (no teams, or neither a tournament
// nor a match).
export function resultsView(doc) {
  const teams = (doc && doc.teams) || [];
  const tournament = (doc && doc.tournament) || {};
  const match = (doc && doc.match) || {};
  if (teams.length === 0 || (!tournament.active && !match.active)) return null;
  const cols = resultColumns(teams, !!match.active);
  const rows = teams.map((team, i) => {
    const change = rankChange(team, i + 1, !!tournament.active, !!match.active);
    const cells = cols.map((col) => {
      const c = resultCell(team, col);
      return el('td', { class: 'res-game' + (col.current ? ' current' : '') }, [
        el('span', { class: 'res-top' }, [text(c.top)]),
        c.bottom ? el('span', { class: 'res-bottom' }, [text(c.bottom)]) : null,
      ]);
    });
    const classes = ['res-row'];
    if (i < 3) classes.push('top3');
    if (team.match_point) classes.push('mp');
    return el('tr', { class: classes.join(' '), style: '--team:' + teamColor(team.display_team_id) }, [
      el('td', { class: 'res-pos' }, [String(i + 1)]),
      el('td', { class: 'res-change' + (change ? ' ' + change.dir : '') }, [change ? text(change.text) : null]),
      el('td', { class: 'res-color' }, [el('span')]),
      el('td', { class: 'res-name' }, [
        el('span', { class: 'res-name-text' }, [text(team.name)]),
        team.match_point ? el('span', { class: 'chip-mp' }, ['MATCH POINT']) : null,
      ]),
      ...cells,
      el('td', { class: 'res-total' }, [String(num(team.total_points))]),
    ]);
  });
  const head = () => el('tr', [
    el('th', { class: 'res-pos' }, ['#']), el('th', { class: 'res-change' }), el('th', { class: 'res-color' }), el('th', { class: 'res-name' }, ['TEAM']),
    ...cols.map((c) => el('th', { class: 'res-game' + (c.current ? ' current' : '') }, [text(c.label)])),
    el('th', { class: 'res-total' }, ['PTS']),
  ]);
  const firstCount = Math.ceil(rows.length / 2);
  const table = (part) => el('table', { class: 'res-table' + (part.length > 10 ? ' dense' : '') }, [el('thead', [head()]), el('tbody', part)]);
  const tables = [table(rows.slice(0, firstCount)), rows.length > firstCount ? table(rows.slice(firstCount)) : null];

  const game = gameLabel(tournament);
  const meta = [];
  if (game) meta.push(el('span', { class: 'res-meta-game' }, ['GAME ' + text(game.number) + (game.total ? ' / ' + text(game.total) : '')]));
  meta.push(el('span', { class: 'res-meta-state' }, [!match.active || match.ended ? '終了時点' : '暫定（試合中）']));
  if (num(tournament.match_point) > 0) {
    const reached = teams.filter((t) => t.match_point).length;
    meta.push(el('span', { class: 'res-meta-mp' }, ['マッチポイント ' + num(tournament.match_point) + 'pt']));
    meta.push(el('span', { class: 'res-meta-mp' }, ['MP到達 ' + reached + 'チーム']));
  }
  const kicker = tournament.active ? 'OVERALL STANDINGS' : 'MATCH RESULTS';
  const title = tournament.active ? text(tournament.name) || '総合順位' : '試合結果';
  return [
    el('header', { class: 'res-head' }, [el('div', { class: 'res-kicker' }, [kicker]), el('h1', { class: 'res-title' }, [title]), el('div', { class: 'res-meta' }, meta)]),
    el('div', { class: 'res-tables' }, tables),
  ];
}

// The champion team of the document, or null.
export function championTeam(doc) {
  const match = (doc && doc.match) || {};
  const winner = num(match.winner_team_id);
  if (!match.active || winner === 0) return null;
  return ((doc && doc.teams) || []).find((t) => num(t.team_id) === winner) || null;
}

// The champion view's nodes, or null while there is no winner.
export function championView(doc) {
  const team = championTeam(doc);
  if (!team) return null;
  const tournament = doc.tournament || {};
  const match = doc.match || {};
  const game = num(tournament.game) > 0 ? 'GAME ' + num(tournament.game) + ' ・ ' : '';
  const stat = (value, label) => el('span', [el('b', [value]), label]);
  const members = (team.players || []).slice(0, 4).map((p) => el('div', { class: 'ch-member' }, [
    el('div', { class: 'ch-member-name' }, [text(p.name)]),
    el('div', { class: 'ch-member-char' }, [text(p.character)]),
    el('div', { class: 'ch-member-stats' }, [stat(String(num(p.kills)), 'KILLS'), stat(String(num(p.assists)), 'ASSIST'), stat(String(num(p.damage)), 'DAMAGE')]),
  ]));
  const points = [
    el('span', ['この試合 ', el('b', ['+' + num(team.match_points) + 'pt'])]),
    el('span', ['順位ポイント ', el('b', ['+' + num(team.placement_points)])]),
    el('span', ['チームキル ', el('b', [String(num(team.kills))])]),
  ];
  if (tournament.active) {
    const position = doc.teams.indexOf(team) + 1;
    points.push(el('span', ['総合 ', el('b', [num(team.total_points) + 'pt（' + position + '位）'])]));
  }
  return [el('div', { class: 'ch-card', style: '--team:' + teamColor(team.display_team_id) }, [
    el('div', { class: 'ch-kicker' }, ['CHAMPION']),
    el('h1', { class: 'ch-team' }, [text(team.name)]),
    el('div', { class: 'ch-meta' }, [game + mapLabel(match)]),
    el('div', { class: 'ch-members' }, members),
    el('div', { class: 'ch-points' }, points),
  ])];
}
