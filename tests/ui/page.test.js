// The page in a real browser (Debian's Chromium through playwright-core),
// served by the developer host with a real App against the service and core
// stand-ins. Screenshots of every view land in test-output/screenshots.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '../..');
const SHOTS = path.join(ROOT, 'test-output', 'screenshots');
let world, page, browser, base, svcPort, dir;

function control(route, body) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: 'localhost', port: svcPort, path: route, method: 'POST',
      ca: fs.readFileSync(path.join(dir, 'certs', 'ca.pem')) }, (res) => { res.resume(); res.on('end', resolve); });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

async function shot(name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

const text = (sel) => page.locator(sel).innerText();
async function toastSays(want) {
  await page.waitForFunction((w) => document.getElementById('toast').textContent.includes(w), want, { timeout: 10000 });
}

test.before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-ui-'));
  const port = 20000 + Math.floor(Math.random() * 20000);
  world = spawn('bash', [path.join(ROOT, 'tools/devworld.sh'), dir, String(port)], { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
  base = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('devworld did not start: ' + out)), 60000);
    world.stdout.on('data', (d) => {
      out += d;
      const svc = out.match(/^service (\d+)/m);
      if (svc) svcPort = Number(svc[1]);
      const m = out.match(/^ready (\S+)/m);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
  });
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
  page = await browser.newPage({ viewport: { width: 960, height: 600 } });
  page.on('dialog', (d) => d.accept());
  await page.goto(base);
});

test.after(async () => {
  if (browser) await browser.close();
  if (world) { try { process.kill(-world.pid, 'SIGTERM'); } catch (e) { /* already gone */ } }
});

test('first start shows the login view; a wrong password shows the service message', async () => {
  await page.waitForFunction(() => document.body.dataset.v === 'login');
  await shot('login');
  await page.fill('#l-email', 'user@example.com');
  await page.fill('#l-pass', 'wrong');
  await page.click('#btn-login');
  await page.waitForFunction(() => document.getElementById('l-err').textContent !== '');
  assert.equal(await text('#l-err'), '邮箱或密码错误');
});

test('login switches to home and loads the account', async () => {
  await page.fill('#l-pass', 'correct horse');
  await page.press('#l-pass', 'Enter');
  await page.waitForFunction(() => document.body.dataset.v === 'home');
  await page.waitForFunction(() => document.getElementById('h-email').textContent === 'user@example.com');
  assert.match(await text('#h-exp'), /^2027-06-30（剩余 \d+ 天）$/);
  assert.equal(await page.inputValue('#l-pass'), '');
});

test('connect turns the status on and the timer counts', async () => {
  await page.click('#power');
  await page.waitForFunction(() => document.getElementById('st-text').textContent === '已连接 · 已保护', null, { timeout: 30000 });
  await page.waitForFunction(() => document.getElementById('tm').textContent !== '00:00:00', null, { timeout: 5000 });
  assert.equal(await text('#hi'), '点击断开');
  await page.waitForFunction(() => document.getElementById('ip').textContent.includes('203.0.113.7 · 日本'), null, { timeout: 15000 });
  await shot('home');
});

test('lines view lists nodes with roles and kinds; choosing one toasts', async () => {
  await page.click('.nav-item[data-go="lines"]');
  await page.waitForSelector('.lrow[data-node="日本 02"]');
  const rows = await page.locator('.lrow .muted').allInnerTexts();
  assert.deepEqual(rows, ['主线路优先，断开时自动切到备用线路', '主线路 · SOCKS5', '备用线路 · HTTP', '备用线路 · 抗干扰强 · TCP']);
  await page.click('.lrow[data-node="日本 02"]');
  await toastSays('已切换线路');
  await page.waitForSelector('.lrow.sel[data-node="日本 02"]');
  await shot('lines');
});

test('split view adds, checks, removes, searches and refuses a duplicate', async () => {
  await page.click('.nav-item[data-go="split"]');
  await page.evaluate(() => addApp('Telegram.exe', 'C:\\Apps\\Telegram.exe'));
  await page.waitForSelector('.arow >> text=Telegram');
  await page.evaluate(() => addApp('chrome.exe', ''));
  await page.waitForSelector('.arow >> text=chrome');
  await page.evaluate(() => addApp('TELEGRAM.EXE', ''));
  await toastSays('已经在列表里了');
  await page.click('.mode-card[data-split="true"]');
  await page.waitForFunction(() => document.getElementById('split-note').textContent.includes('只有勾选的 2 个应用'));
  await page.locator('.arow', { hasText: 'chrome' }).locator('.acheck').click();
  await page.waitForFunction(() => document.getElementById('split-note').textContent.includes('只有勾选的 1 个应用'));
  await page.fill('#app-search', 'tele');
  assert.equal(await page.locator('.arow').count(), 1);
  await page.fill('#app-search', 'nothing-like-this');
  await page.waitForSelector('text=没有匹配的应用');
  await page.fill('#app-search', '');
  await page.dispatchEvent('#app-search', 'input');
  await shot('split');
  await page.locator('.arow', { hasText: 'chrome' }).locator('.aremove').click();
  await page.waitForFunction(() => document.querySelectorAll('.arow').length === 1);
});

test('settings switches flip, and flip back when the client refuses', async () => {
  await page.click('.nav-item[data-go="settings"]');
  const ks = page.locator('#settings .switch[data-key="killSwitch"]');
  assert.equal(await ks.getAttribute('class'), 'switch on');
  await ks.click();
  await page.waitForFunction(() => !document.querySelector('#settings .switch[data-key="killSwitch"]').classList.contains('on'));
  await ks.click();
  // Start at logon is a Windows feature: this platform refuses it.
  await page.click('#settings .switch[data-key="autostart"]');
  await toastSays('not supported');
  await page.waitForFunction(() => !document.querySelector('#settings .switch[data-key="autostart"]').classList.contains('on'));
  assert.equal(await text('#ver'), 'v3.0.2');
  await shot('settings');
});

test('account view shows the plan states', async () => {
  const plan = (p) => Object.assign({ active: true, status: 'ACTIVE', trafficUsed: 1073741824, trafficLimit: 0, deviceLimit: 3, devices: [] }, p);
  const future = new Date(Date.now() + 30 * 86400000).toISOString();
  const soon = new Date(Date.now() + 2 * 86400000).toISOString();
  const past = new Date(Date.now() - 2 * 86400000).toISOString();
  const cases = [
    [plan({ expireAt: future }), '使用中'],
    [plan({ expireAt: soon }), '即将到期'],
    [plan({ expireAt: past }), '即将到期'],
    [plan({ active: false, expireAt: future }), '已停用'],
    [plan({ active: false, expireAt: past }), '已到期'],
    [plan({ status: 'NONE', expireAt: null }), '未开通'],
  ];
  for (const [p, want] of cases) {
    await control('/_test/set', { plan: p });
    await page.click('.nav-item[data-go="home"]');
    await page.click('.nav-item[data-go="account"]');
    await page.waitForFunction((w) => document.getElementById('a-status').textContent === w, want, { timeout: 10000 });
    // The expiry reminder opens at most once an hour: close it when it shows.
    if (await page.isVisible('#m-expiry')) await page.click('#btn-snooze');
  }
  await control('/_test/set', { plan: plan({ expireAt: future }) });
  await page.click('.nav-item[data-go="home"]');
  await page.click('.nav-item[data-go="account"]');
  await page.waitForFunction(() => document.getElementById('a-status').textContent === '使用中');
  assert.equal(await text('#a-traffic'), '1.00 GB / 不限');
  assert.match(await text('#a-hwid'), /^[0-9a-f]{8}…$/);
  await shot('account');
});

test('the update check shows a newer release in the note and the modal', async () => {
  await control('/_test/set', { latest: { available: true, latest: { version: '3.0.10', url: 'https://example.com/dl', notes: '修复了若干问题' } } });
  await page.click('.nav-item[data-go="settings"]');
  await page.click('#btn-update');
  await page.waitForSelector('#m-update:not([hidden])');
  assert.equal(await text('#upd-title'), '发现新版本 v3.0.10');
  assert.equal(await text('#upd-notes'), '修复了若干问题');
  assert.equal(await text('#upd-text'), '发现新版本 v3.0.10');
  await shot('update');
  await page.click('#m-update .close');
  await control('/_test/set', { latest: { available: false } });
  await page.click('#btn-update');
  await page.waitForFunction(() => document.getElementById('upd-text').textContent === '当前已是最新版本（v3.0.2）');
});

test('diagnosis lists the checks and sends the report', async () => {
  await page.click('.nav-item[data-go="settings"]');
  await page.click('#settings [data-go="diag"]');
  await page.waitForFunction(() => document.getElementById('diag-sum').textContent.startsWith('检查完成：'), null, { timeout: 60000 });
  assert.ok((await page.locator('#diag-list .drow').count()) >= 6);
  await page.click('#btn-senddiag');
  await toastSays('已发送给客服，报告编号 #4242。请到 Telegram 客服 @KestravaSupport 告知这个编号。');
  await shot('diag');
});

test('support view and diagnosis texts', async () => {
  await page.click('.nav-item[data-go="support"]');
  assert.equal(await text('.tg'), 'Telegram 客服 @KestravaSupport');
  await shot('support');
});

test('node names with markup render as text', async () => {
  await control('/_test/set', { subscription: 'proxies:\n- {name: "<script>window.__pwned=1</script>\\"q\'", type: "<b>ss</b>", server: 127.0.0.1, port: 1}\n' });
  await page.click('.nav-item[data-go="account"]');
  await page.click('#btn-refresh');
  await page.click('.nav-item[data-go="lines"]');
  await page.waitForSelector('.lrow >> text=<script>window.__pwned=1</script>"q\'');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('.lrow b', { hasText: 'ss' }).count(), 0);
});

test('logging out from the account view returns to login', async () => {
  await page.click('.nav-item[data-go="account"]');
  await page.click('#btn-logout');
  await page.waitForFunction(() => document.body.dataset.v === 'login');
});

test('an expired session found by a poll returns to login', async () => {
  await page.fill('#l-email', 'user@example.com');
  await page.fill('#l-pass', 'correct horse');
  await page.click('#btn-login');
  await page.waitForFunction(() => document.body.dataset.v === 'home');
  await control('/_test/set', { expireTokens: true });
  await page.click('.nav-item[data-go="account"]');
  await page.waitForFunction(() => document.body.dataset.v === 'login', null, { timeout: 10000 });
  await control('/_test/set', { expireTokens: false });
});

test('the page speaks the script bridge the Windows host binds', async () => {
  // A second page plays the web view: window.external.invoke carries each
  // rpcMessage out, the developer host runs it through the real bridge and
  // the call path, and the scripts it answers with run in the page.
  const bindScript = await (await fetch(base + 'bridge.js')).text();
  const bridged = await browser.newPage({ viewport: { width: 960, height: 600 } });
  const sent = [];
  await bridged.exposeFunction('__toHost', async (text) => {
    sent.push(JSON.parse(text));
    const res = await fetch(base + 'bridge', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: text });
    for (const script of await res.json()) await bridged.evaluate(script);
  });
  await bridged.addInitScript(() => { window.external = { invoke: (s) => window.__toHost(s) }; });
  await bridged.addInitScript({ content: bindScript });
  await bridged.goto(base);
  assert.equal(await bridged.evaluate(() => typeof window.hkcall), 'function');

  // The page's own calls go through hkcall and come back through window.__hkres.
  await bridged.waitForFunction(() => document.body.dataset.v === 'login');
  await bridged.fill('#l-email', 'user@example.com');
  await bridged.fill('#l-pass', 'correct horse');
  await bridged.click('#btn-login');
  await bridged.waitForFunction(() => document.body.dataset.v === 'home');
  assert.ok(sent.length >= 2);
  for (const m of sent) {
    assert.equal(m.method, 'hkcall');
    assert.equal(m.params.length, 3);
    assert.equal(typeof m.params[0], 'number');
    assert.equal(typeof m.params[1], 'string');
    assert.doesNotThrow(() => JSON.parse(m.params[2]));
  }
  const ids = sent.map((m) => m.id);
  assert.deepEqual(ids, ids.map((_, i) => ids[0] + i), 'sequence numbers count up by one');

  const got = await bridged.evaluate(async () => {
    // Two calls before the first answer; an error; the bridge's own checks.
    const [state, account] = await Promise.all([call('state'), call('account')]);
    const unknown = await call('noSuchMethod').then(() => 'resolved', (e) => e.message);
    const noArgs = await window.hkcall().then(() => 'resolved', (e) => e);
    const extra = await window.hkcall(1, 'state', '{}', 'x').then(() => 'resolved', (e) => e);
    const wrongType = await window.hkcall('1', 'state', '{}').then(() => 'resolved', (e) => e);
    const own = await window.hkcall(999, 'state', '{}');
    return { state: state.loggedIn, email: account.email, unknown, noArgs, extra, wrongType, own,
      pending: Object.keys(window._rpc).filter((k) => k !== 'nextSeq' && window._rpc[k] !== undefined) };
  });
  assert.equal(got.state, true);
  assert.equal(got.email, 'user@example.com');
  assert.equal(got.unknown, 'unknown method noSuchMethod');
  assert.equal(got.noArgs, 'function arguments mismatch');
  assert.equal(got.extra, 'function arguments mismatch');
  assert.match(got.wrongType, /^json: cannot unmarshal string into argument 1 of type integer$/);
  assert.equal(got.own, null, 'the bridge\'s own promise resolves with null');
  assert.deepEqual(got.pending, []);
  await bridged.close();
});
