// The names of game maps as operators and overlays see them. The game reports a map by
// its code ("mp_rr_desertlands_mu5"); the program resolves each known code to a display
// name (built-in table, overridden by the saved mappings) in "GET /api/map-mappings".
// Pages keep that table and show a code's display name, or the code itself when it has
// none. The pure parts are exported for Node's test runner.
import { text } from './common.js';
import { request } from './request.js';

// Code -> display name of a map-mappings reply; every listed code is in the table,
// with '' when it has no display name. Null for a reply that is not a success.
export function mapNameTable(reply) {
  if (!reply || typeof reply !== 'object' || reply.success !== true || !Array.isArray(reply.mappings)) return null;
  const table = new Map();
  for (const m of reply.mappings) {
    if (!m || typeof m !== 'object' || typeof m.game_map_name !== 'string') continue;
    table.set(m.game_map_name, text(m.display_map_name).trim());
  }
  return table;
}

// The name shown for a map code: its display name when the table has one, else the
// code as given ('' for none).
export function mapDisplayName(code, table) {
  const raw = text(code);
  return (table && table.get(raw)) || raw;
}

// A kept table of display names for one page; load() gives a table or null (a failed
// request). table(codes, fresh) answers the kept table after loading it again when
// fresh is true, when none was loaded yet, or when one of the codes is not in it (a
// match recorded since the last load) unless the last successful load lacked it too.
// Loads run one at a time; a failed load keeps the table it had, and codes missing
// from it show as they are.
export function mapNameSource(load) {
  let kept = new Map();
  let loaded = false;
  let missing = new Set();
  let running = null;
  function reload() {
    if (!running) {
      running = (async () => {
        let got = null;
        try {
          got = await load();
        } catch (e) {
          got = null;
        }
        if (got) {
          kept = got;
          loaded = true;
          missing = new Set();
        }
        return got !== null;
      })().finally(() => {
        running = null;
      });
    }
    return running;
  }
  async function table(codes, fresh) {
    const wanted = [].concat(codes === undefined ? [] : codes)
      .map(text).filter((c) => c !== '');
    if (fresh === true || !loaded || wanted.some((c) => !kept.has(c) && !missing.has(c))) {
      if (await reload()) for (const c of wanted) if (!kept.has(c)) missing.add(c);
    }
    return kept;
  }
  return { table };
}

async function loadFromProgram() {
  const response = await request('/api/map-mappings', { cache: 'no-store' });
  if (!response.ok) return null;
  return mapNameTable(await response.json());
}

// The page's one table of display names.
export const mapNames = mapNameSource(loadFromProgram);
