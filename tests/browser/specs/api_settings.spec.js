// The view "外部サービス・AI": the AI settings form with masked keys, the Codex tool's
// login with its polling, the model catalogue and the version line, against the
// scripted stand-in of the Codex tool and a fake npm registry; and the connection save
// whose view cannot be read again.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { test, expect, openDashboard, expectNotice } = require('../support/fixtures');
const { startVelmora } = require('../support/velmora');
const { installClock, afterPageWaits } = require('../support/clock');

// The page reads the login state and a catalogue being refreshed every 2 s; the tests
// move its clock over these waits, so only the tool's own work takes time.
const CODEX_POLL_MS = 2000;

const FAKE_CODEX = path.join(__dirname, '../../../src/codexapp/testdata/fake_codex.py');

// Writes the stand-in with its scenario, and an opener that records the URL it gets.
function prepareTools(dir, config) {
  const codex = path.join(dir, 'codex');
  fs.writeFileSync(codex, '#!/usr/bin/env python3\nimport json\nCONFIG = json.loads(' + JSON.stringify(JSON.stringify(config)) + ')\n' +
    fs.readFileSync(FAKE_CODEX, 'utf8'), { mode: 0o755 });
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nprintf "%s\\n" "$#" "$1" > "' + path.join(dir, 'opened') + '"\n', { mode: 0o755 });
  return { codex, bin, opened: path.join(dir, 'opened') };
}

async function fakeRegistry(version) {
  const server = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify(req.url === '/@openai/codex/latest' ? { version } : {}));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

test('AI settings keep keys masked; Codex login, catalogue and version line', async ({ page, pageErrors }) => {
  pageErrors.allow(/status of 400/);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-ai-'));
  const tools = prepareTools(dir, {
    version_output: 'codex-cli 0.46.0\n',
    login: { authUrl: 'https://auth.example/login?state=ab&next=%2F', loginId: 'L1' },
    account_after_login: { account: { type: 'chatgpt', email: 'op@example.com', planType: 'plus' } },
    handshake_delay: 0.5,
    pages: { '': { data: [
      { model: 'gpt-5.5', displayName: 'GPT-5.5', isDefault: true,
        supportedReasoningEfforts: [{ reasoningEffort: 'medium' }, { reasoningEffort: 'high' }], defaultReasoningEffort: 'medium' },
      { model: 'gpt-mini', displayName: '<b>mini</b>' }] } },
  });
  const registry = await fakeRegistry('0.47.0');
  const velmora = await startVelmora({ env: {
    PATH: tools.bin + ':' + process.env.PATH,
    TMPDIR: dir,
    CODEX_CLI_PATH: tools.codex,
    HOLLOWFALL_NPM_REGISTRY_URL: 'http://127.0.0.1:' + registry.address().port,
    OPENAI_API_KEY: 'sk-from-env-should-not-show',
  } });
  try {
    await installClock(page);
    await openDashboard(page, velmora);
    await page.evaluate(() => Dashboard.showTab('apiSettings'));
    const form = page.locator('#ai-settings-form');
    await expect(form.locator('[name=backend]')).toHaveValue('codex');
    await expect(form.locator('[name=model]')).toHaveValue('gpt-5.5');
    await expect(form.locator('[name=api_key]')).toHaveValue('***');
    await expect(form.locator('[name=anthropic_api_key]')).toHaveValue('');

    // The catalogue arrives in the background; the version line offers the update.
    await afterPageWaits(page, CODEX_POLL_MS, () => page.locator('#codex-models tbody tr').count(), { timeout: 15000 }).toBe(2);
    await expect(page.locator('#codex-models tbody')).toContainText('<b>mini</b>');
    await expect(page.locator('#codex-models tbody')).toContainText('medium（既定）, high');
    await expect(page.locator('#codex-version')).toHaveText('Codex CLI 0.46.0（最新版 0.47.0 に更新できます）');
    await expect(page.locator('#codex-update-command')).toHaveText('npm install -g @openai/codex@latest');
    await expect(page.locator('#codex-login-state')).toHaveText('未ログイン');

    // Keys: a new Anthropic key is saved, the OpenAI key left as "***" is kept.
    await form.locator('[name=anthropic_api_key]').fill('sk-ant-typed-in-page');
    await form.locator('[name=reasoning_effort]').selectOption('xhigh');
    await form.locator('[name=speech_max_chars]').fill('5000');
    await page.locator('#ai-settings-save').click();
    await expectNotice(page, 'success', 'AI設定を保存しました');
    await expect(form.locator('[name=anthropic_api_key]')).toHaveValue('***');
    await expect(form.locator('[name=speech_max_chars]')).toHaveValue('1000');
    const saved = (await velmora.api('GET', '/api/match-analysis/settings')).json.settings;
    expect(saved.api_key).toBe('***');
    expect(saved.anthropic_api_key_set).toBe(true);
    expect(saved.reasoning_effort).toBe('xhigh');
    const file = fs.readFileSync(path.join(velmora.dataDir, 'config', 'openai_match_analysis_settings.json'), 'utf8');
    expect(file).not.toContain('sk-ant-typed-in-page');
    expect(file).not.toContain('sk-from-env-should-not-show');

    // A refused base URL shows the program's text.
    await form.locator('[name=base_url]').fill('http://192.0.2.7/v1');
    await page.locator('#ai-settings-save').click();
    await expectNotice(page, 'error', 'HTTPはlocalhost/loopbackのOpenAI互換APIでのみ使用できます');

    // The login opens the URL (one argument) and the page polls until logged in.
    await page.locator('#codex-login').click();
    await afterPageWaits(page, CODEX_POLL_MS, () => page.locator('#codex-login-state').textContent(), { timeout: 15000 }).toBe('ログイン済み: op@example.com（plus）');
    await expect.poll(() => fs.existsSync(tools.opened) && fs.readFileSync(tools.opened, 'utf8')).toBe('1\nhttps://auth.example/login?state=ab&next=%2F\n');
    // The tool never saw a key or a program variable.
    const env = JSON.parse(fs.readFileSync(path.join(dir, `Velmora-${process.getuid()}`, 'codex-analysis-workspace', 'env.json'), 'utf8'));
    expect(Object.keys(env).filter((k) => /KEY|HOLLOWFALL|OPENAI/.test(k))).toEqual([]);
    expect(velmora.log).not.toContain('sk-ant-typed-in-page');

    // The tool disappears: one status line for the catalogue, the tool's error named once.
    fs.rmSync(tools.codex);
    await page.locator('#codex-models-refresh').click();
    await page.locator('#codex-status-refresh').click();
    await expect(page.locator('#codex-login-state')).toHaveText(/^Codex CLIを利用できません: Codex CLIが見つかりません/, { timeout: 15000 });
    await afterPageWaits(page, CODEX_POLL_MS, () => page.locator('#codex-models-state').textContent(), { timeout: 15000 }).toBe('モデル一覧を取得できませんでした');
    const gone = (await page.locator('#codex-login-state').textContent()).replace('Codex CLIを利用できません: ', '');
    const panel = await page.locator('#view-apiSettings').textContent();
    expect(panel.split(gone).length - 1).toBe(1);
    expect(panel).not.toContain('モデル一覧を取得しています');
    // The last good catalogue stays usable.
    await expect(page.locator('#codex-models tbody tr')).toHaveCount(2);
  } finally {
    // The page polls the program it shows: leave it before that program stops.
    await page.goto('about:blank');
    await velmora.stop();
    registry.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a connection save whose re-read fails says it was saved and the view was not refreshed', async ({ page, velmora, pageErrors }) => {
  pageErrors.allow(/status of 503/);
  let saved = false;
  await page.route('**/api/custom-management/settings', (route) => {
    const method = route.request().method();
    if (method === 'GET' && saved) return route.fulfill({ status: 503, json: { success: false, error: '一時的に読めません' } });
    if (method === 'PUT') saved = true;
    return route.continue();
  });
  await openDashboard(page, velmora);
  await page.evaluate(() => Dashboard.showTab('apiSettings'));
  await page.locator('#service-api-url').fill('http://127.0.0.1:9/api/v1');
  await page.locator('#service-api-key').fill('k-1');
  await page.locator('#service-connection-save').click();
  const notice = '接続設定を保存しましたが、表示を更新できませんでした';
  await expectNotice(page, 'warning', notice);
  await expect(page.locator('.notification.error')).toHaveCount(0);
  expect((await velmora.api('GET', '/api/custom-management/settings')).json.settings)
    .toMatchObject({ api_base_url: 'http://127.0.0.1:9/api/v1', api_key_set: true });
});
