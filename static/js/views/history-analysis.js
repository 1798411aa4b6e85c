// The match details' AI analysis panel: start an analysis and follow its job, preview
// what would be sent to the AI, read the report, post it to Discord, and the spoken
// script (create, re-create, edit, save, read aloud, stop).
//
// The report and the script come from an AI service: they are outside input. The
// report is drawn by markdownBlocks as headings, list items and paragraphs through
// textContent only, so no markup in it ever becomes page markup.
// The pure parts are exported for Node's test runner.
import { aiBackendLabel, el, formatDateTime } from '../common.js';
import { requestJSON } from '../request.js';

// The job is polled first after 2 s, then every 5 s, after a failed poll every 7 s.
export const POLL_FIRST_MS = 2000;
export const POLL_MS = 5000;
export const POLL_RETRY_MS = 7000;
// The longest script the operator may save.
export const SCRIPT_MAX_CHARS = 4000;

export function nextPollDelay(first, failed) {
  if (failed) return POLL_RETRY_MS;
  return first ? POLL_FIRST_MS : POLL_MS;
}

// Characters as the program counts them: Unicode code points.
export function scriptLength(text) {
  return Array.from(String(text === undefined || text === null ? '' : text)).length;
}

// The report as blocks: {kind: 'heading', level, text}, {kind: 'item', text} (a list
// line), {kind: 'paragraph', text}; blank lines are dropped. Bold markers ("**") and
// inline code ticks are removed; everything else stays as written text.
export function markdownBlocks(markdown) {
  const blocks = [];
  const inline = (s) => s.replace(/\*\*|`/g, '').trim();
  for (const raw of String(markdown === undefined || markdown === null ? '' : markdown).split('\n')) {
    const line = raw.replace(/\r$/, '');
    if (line.trim() === '') continue;
    let m = /^\s*(#{1,6})\s+(.*)$/.exec(line);
    if (m) {
      blocks.push({ kind: 'heading', level: m[1].length, text: inline(m[2]) });
      continue;
    }
    m = /^\s*(?:[-*+]|\d+[.)])\s+(.*)$/.exec(line);
    if (m) {
      blocks.push({ kind: 'item', text: inline(m[1]) });
      continue;
    }
    blocks.push({ kind: 'paragraph', text: inline(line) });
  }
  return blocks;
}

// The line under the buttons for a job document (null: no job since the start).
export function jobStatusText(job) {
  if (!job || typeof job !== 'object') return '';
  switch (job.status) {
    case 'starting':
    case 'in_progress':
      return '分析中です…（開始 ' + formatDateTime(job.started_at) + '）';
    case 'completed':
      return '分析が完了しました（' + formatDateTime(job.updated_at) + '）';
    case 'failed':
      return '分析に失敗しました: ' + String(job.error || '');
    default:
      return '';
  }
}

function renderReport(markdown) {
  const nodes = [];
  let list = null;
  for (const b of markdownBlocks(markdown)) {
    if (b.kind === 'item') {
      if (!list) {
        list = el('ul');
        nodes.push(list);
      }
      list.appendChild(el('li', { text: b.text }));
      continue;
    }
    list = null;
    if (b.kind === 'heading') nodes.push(el(b.level <= 1 ? 'h4' : b.level === 2 ? 'h5' : 'h6', { text: b.text }));
    else nodes.push(el('p', { text: b.text }));
  }
  return nodes;
}

// The panel of one match; it polls while the match stays shown and a job runs.
export function analysisPanel(matchId) {
  const base = '/api/matches/' + matchId + '/analysis';
  const status = el('p', { class: 'analysis-status', role: 'status' });
  const message = el('p', { class: 'analysis-message' });
  const meta = el('p', { class: 'analysis-meta hint' });
  const report = el('div', { class: 'analysis-report' });
  const prompt = el('div', { class: 'analysis-prompt', hidden: true });
  const counter = el('span', { class: 'analysis-script-count' });
  const script = el('textarea', { class: 'analysis-script', rows: 6, maxlength: SCRIPT_MAX_CHARS, placeholder: '読み上げ原稿（最大4000文字）' });
  const analyse = el('button', { type: 'button', class: 'analysis-run', text: '分析' });
  const preview = el('button', { type: 'button', class: 'analysis-preview', text: 'プロンプト確認' });
  const discord = el('button', { type: 'button', class: 'analysis-discord', text: 'Discord送信', disabled: true });
  const create = el('button', { type: 'button', class: 'analysis-script-create', text: '原稿作成', disabled: true });
  const recreate = el('button', { type: 'button', class: 'analysis-script-recreate', text: '再作成', disabled: true });
  const save = el('button', { type: 'button', class: 'analysis-script-save', text: '保存', disabled: true });
  const play = el('button', { type: 'button', class: 'analysis-script-play', text: '読み上げ', disabled: true });
  const stop = el('button', { type: 'button', class: 'analysis-audio-stop', text: '停止' });
  const scriptBox = el('div', { class: 'analysis-speech', hidden: true }, [
    el('h5', { text: '読み上げ原稿' }), script, el('div', { class: 'analysis-script-foot' }, [counter]),
    el('div', { class: 'toolbar' }, [create, recreate, save, play, stop]),
  ]);
  const root = el('section', { class: 'history-section history-ai' }, [
    el('h4', { text: 'AI試合分析' }),
    el('div', { class: 'toolbar' }, [analyse, preview, discord]),
    el('p', { class: 'hint', text: '分析ボタンで参加者向けの試合分析を生成できます。' }),
    status, message, prompt, meta, report, scriptBox,
  ]);

  let timer = null;
  let running = false;
  let hasReport = false;
  // Polling ends once the details show another match (the panel left the page).
  const alive = () => root.isConnected;
  const say = (text, kind) => {
    message.textContent = text || '';
    message.className = 'analysis-message' + (kind ? ' ' + kind : '');
  };
  const countChars = () => {
    counter.textContent = scriptLength(script.value) + ' / ' + SCRIPT_MAX_CHARS;
  };
  script.addEventListener('input', countChars);
  countChars();
  const setBusy = () => {
    analyse.disabled = running;
    discord.disabled = running || !hasReport;
    for (const b of [create, recreate, save, play]) b.disabled = running || !hasReport;
  };

  function showRecord(record) {
    const doc = record && typeof record === 'object' && record.analysis && typeof record.analysis === 'object' ? record.analysis : null;
    hasReport = !!(doc && typeof doc.markdown === 'string' && doc.markdown.trim() !== '');
    report.replaceChildren(...(hasReport ? renderReport(doc.markdown) : []));
    meta.textContent = hasReport ? '生成: ' + formatDateTime(record.generated_at) + ' / モデル: ' + String(record.model || '') : '';
    scriptBox.hidden = !hasReport;
    if (hasReport && typeof doc.speech_script === 'string' && document.activeElement !== script) {
      script.value = doc.speech_script;
      countChars();
    }
    setBusy();
  }

  function schedule(first, failed) {
    clearTimeout(timer);
    timer = setTimeout(poll, nextPollDelay(first, failed));
  }

  async function poll() {
    if (!alive()) return;
    let r;
    try {
      r = await requestJSON(base + '/status', 'GET');
    } catch (e) {
      r = { ok: false, data: {} };
    }
    if (!alive()) return;
    if (!r.ok) {
      schedule(false, true);
      return;
    }
    applyStatus(r.data);
    if (running) schedule(false, false);
  }

  function applyStatus(data) {
    running = data.running === true;
    status.textContent = jobStatusText(data.job);
    status.dataset.state = data.job && data.job.status ? String(data.job.status) : '';
    if (data.analysis || !running) showRecord(data.analysis);
    setBusy();
  }

  async function call(route, method, body, button) {
    if (button) button.disabled = true;
    try {
      return await requestJSON(route, method, body);
    } catch (e) {
      return { ok: false, data: { error: '通信エラー: ' + (e && e.message ? e.message : String(e)) } };
    } finally {
      if (button) button.disabled = false;
      setBusy();
    }
  }
  const failure = (r, fallback) => (r.data && r.data.error ? String(r.data.error) : fallback);

  analyse.addEventListener('click', async () => {
    say('');
    const r = await call(base, 'POST', {}, analyse);
    if (!r.ok) return say(failure(r, '分析を開始できませんでした'), 'error');
    applyStatus({ running: true, job: r.data.job, analysis: null });
    schedule(true, false);
  });

  preview.addEventListener('click', async () => {
    if (!prompt.hidden) {
      prompt.hidden = true;
      return;
    }
    const r = await call(base + '/prompt', 'GET', undefined, preview);
    if (!r.ok) return say(failure(r, 'プロンプトを取得できませんでした'), 'error');
    const p = r.data.prompt || {};
    prompt.replaceChildren(
      el('p', { class: 'hint', text: 'バックエンド: ' + aiBackendLabel(p.backend) + ' / モデル: ' + String(p.model || '') + ' / 推論: ' + String(p.reasoning_effort || '既定') }),
      el('h5', { text: '指示' }), el('pre', { class: 'analysis-instructions', text: String(p.instructions || '') }),
      el('h5', { text: '入力' }), el('pre', { class: 'analysis-input', text: String(p.input || '') }),
    );
    prompt.hidden = false;
  });

  discord.addEventListener('click', async () => {
    say('');
    const r = await call(base + '/discord', 'POST', {}, discord);
    if (!r.ok) return say(failure(r, 'Discordに送信できませんでした'), 'error');
    say('Discordに送信しました（' + Number(r.data.chunk_count || 0) + '件）', 'success');
    if (r.data.speak_after_send === true) {
      const spoken = await call(base + '/speech/play', 'POST', {});
      if (!spoken.ok) return say(failure(spoken, '読み上げできませんでした'), 'error');
      if (typeof spoken.data.script === 'string') script.value = spoken.data.script;
      countChars();
      say('Discordに送信し、読み上げを開始しました', 'success');
    }
  });

  const makeScript = async (regenerate, button) => {
    say('原稿を作成しています…');
    const r = await call(base + '/speech', 'POST', regenerate ? { regenerate: true } : {}, button);
    if (!r.ok) return say(failure(r, '原稿を作成できませんでした'), 'error');
    script.value = String(r.data.script || '');
    countChars();
    say(r.data.generated ? '原稿を作成しました' : '保存済みの原稿を表示しました', 'success');
  };
  create.addEventListener('click', () => makeScript(false, create));
  recreate.addEventListener('click', () => makeScript(true, recreate));
  save.addEventListener('click', async () => {
    const r = await call(base + '/speech', 'PUT', { script: script.value }, save);
    if (!r.ok) return say(failure(r, '原稿を保存できませんでした'), 'error');
    script.value = String(r.data.script || '');
    countChars();
    say('原稿を保存しました', 'success');
  });
  play.addEventListener('click', async () => {
    say('読み上げを依頼しています…');
    const r = await call(base + '/speech/play', 'POST', { script: script.value, use_intro: true }, play);
    if (!r.ok) return say(failure(r, '読み上げできませんでした'), 'error');
    if (typeof r.data.script === 'string') script.value = r.data.script;
    countChars();
    say('読み上げを開始しました', 'success');
  });
  stop.addEventListener('click', async () => {
    const r = await call('/api/audio-trigger/stop', 'POST', {}, stop);
    if (!r.ok) return say(failure(r, '停止できませんでした'), 'error');
    say('音声を停止しました', 'success');
  });

  // The first state, once the panel is on the page: the job since the program
  // started, or the stored analysis.
  setTimeout(poll, 0);
  return root;
}
