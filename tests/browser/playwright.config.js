// @ts-check
const { defineConfig } = require('@playwright/test');

module.exports = defineConfig({
  testDir: './specs',
  timeout: 60_000,
  expect: { timeout: 10_000 },
  fullyParallel: true,
  // Each test starts its own program and browser page; two at a time suit CI's two cores.
  workers: Number(process.env.VELMORA_BROWSER_WORKERS || 2),
  retries: 0,
  reporter: [['list']],
  outputDir: process.env.VELMORA_BROWSER_OUTPUT || './test-results',
  use: {
    browserName: 'chromium',
    headless: true,
    launchOptions: {
      executablePath: process.env.VELMORA_CHROMIUM || '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
    },
    viewport: { width: 1400, height: 900 },
    trace: 'off',
    screenshot: 'off',
  },
});
