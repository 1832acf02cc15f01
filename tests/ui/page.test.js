// The page in a real browser (Debian's Chromium through playwright-core),
// served by the developer host with a real App against the service and core
// stand-ins. Screenshots of every view land in test-output/screenshots, and
// each view shown for one is checked for what a person would trip over.
//
// How the page reaches the host stays in this harness: a slow client is the
// page's calls held back on their way (page.route), a hung one the developer
// host stopped (SIGSTOP), a dead one the host killed.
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
const programs = [];

function service(route, body) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: 'localhost', port: svcPort, path: route, method: body === undefined ? 'GET' : 'POST',
      ca: fs.readFileSync(path.join(dir, 'certs', 'ca.pem')) }, (res) => {
      let out = '';
      res.on('data', (d) => { out += d; });
      res.on('end', () => resolve(out));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}
const control = (route, body) => service(route, body);
const loginRequests = async () => JSON.parse(await service('/_test/requests')).filter((r) => r.path === '/api/auth/login').length;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The developer host: the devhost process in the world's process group.
function hostPid() {
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8'); } catch (e) { continue; }
    const m = /^(\d+) \((.*)\) \S+ \d+ (\d+)/.exec(stat);
    if (m && m[2] === 'devhost' && Number(m[3]) === world.pid) return Number(m[1]);
  }
  throw new Error('no developer host in the world');
}

// Every call of the page held back before it reaches the host.
async function slowClient(ms) { await page.route('**/rpc/**', async (route) => { await sleep(ms); await route.continue(); }); }
async function fastClient() { await page.unroute('**/rpc/**'); }

// The client's own split list, asked through the page's call path.
async function clientAppsBecome(want, what) {
  let apps;
  for (const end = Date.now() + 20000; Date.now() < end; await sleep(200)) {
    apps = await page.evaluate(() => call('state').then((s) => s.settings.apps || []));
    if (want(apps)) return apps;
  }
  assert.fail(what + '; the client has ' + JSON.stringify(apps));
}

// Presses Tab until the element matching sel has the focus, and checks that
// the focus is drawn.
async function tabTo(sel, { back = false, max = 80 } = {}) {
  for (let i = 0; i <= max; i++) {
    const at = await page.evaluate((s) => {
      const a = document.activeElement;
      if (!a || !a.matches(s)) return null;
      const ring = a.closest('.search') || a;
      const cs = getComputedStyle(ring);
      return { style: cs.outlineStyle, width: parseFloat(cs.outlineWidth) };
    }, sel);
    if (at) {
      assert.ok(at.style !== 'none' && at.width >= 2, 'no visible focus on ' + sel + ': ' + JSON.stringify(at));
      return;
    }
    if (i < max) await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  assert.fail('Tab never reached ' + sel);
}

// What a person would trip over in the view on screen (or the open modal):
// text under its contrast minimum (4.5:1, 3:1 for large text), a single
// character alone on the last line of a text, a control without a name, a
// font glyph standing for an icon (fonts without it show a box).
function viewFaults() {
  return page.evaluate(() => {
    const faults = [];
    const rgba = (c) => { const m = c.match(/[\d.]+/g).map(Number); return [m[0], m[1], m[2], m.length > 3 ? m[3] : 1]; };
    const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
    const lum = (c) => {
      const v = c.slice(0, 3).map((x) => { x /= 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
    };
    const background = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const cs = getComputedStyle(e);
        if (cs.backgroundImage !== 'none') return null;
        const c = rgba(cs.backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] === 1) break;
      }
      return layers.reverse().reduce((bg, c) => over(c, bg), [255, 255, 255, 1]);
    };
    const root = document.querySelector('.modal:not([hidden]) .modal-card') || document.body;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.data.trim();
      const el = n.parentElement;
      if (!text || el.closest('[aria-hidden="true"],#toast,:disabled,svg,script,style,[inert]') ||
          !el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
      const cs = getComputedStyle(el);
      const bg = background(el);
      if (bg) {
        const a = lum(over(rgba(cs.color), bg)), b = lum(bg);
        const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
        const size = parseFloat(cs.fontSize);
        const need = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700) ? 3 : 4.5;
        if (ratio < need) faults.push(`contrast ${ratio.toFixed(2)} under ${need}: ${text.slice(0, 40)}`);
      }
      const lines = [];
      for (let i = 0; i < n.length; i++) {
        if (/\s/.test(n.data[i])) continue;
        range.setStart(n, i);
        range.setEnd(n, i + 1);
        const r = range.getClientRects()[0];
        if (!r || !r.width) continue;
        const line = lines.find((l) => Math.abs(l.top - r.top) < r.height / 2);
        if (line) line.count++; else lines.push({ top: r.top, count: 1 });
      }
      if (lines.length > 1 && lines[lines.length - 1].count === 1) faults.push('alone on a line: ' + text.slice(0, 40));
    }
    for (const el of root.querySelectorAll('button,input,a,[role],[tabindex]')) {
      if (!el.checkVisibility() || el.closest('[inert]') || ['status', 'alert', 'group', 'radiogroup', 'dialog'].includes(el.getAttribute('role'))) continue;
      if (!(el.getAttribute('aria-label') || el.textContent.trim() || el.title)) faults.push('no name: ' + el.outerHTML.slice(0, 80));
    }
    const shown = root.innerText + Array.from(root.querySelectorAll('input')).map((i) => i.placeholder).join('');
    const glyph = shown.match(/[\u23FB\u23F0]|\uD83D[\uDEE1\uDD0D]/);
    if (glyph) faults.push('font glyph as icon: ' + glyph[0]);
    return faults;
  });
}

async function shot(name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
  assert.deepEqual(await viewFaults(), [], 'view ' + name);
}

const text = (sel) => page.locator(sel).innerText();
async function toastSays(want) {
  await page.waitForFunction((w) => document.getElementById('toast').textContent.includes(w), want, { timeout: 10000 });
}

test.before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-ui-'));
  // Running programs for the picker: the client offers only ".exe" names.
  fs.mkdirSync(path.join(dir, 'progs'));
  for (const name of ['Steam.exe', 'WeChat.exe', 'Zoom.exe']) {
    const exe = path.join(dir, 'progs', name);
    fs.copyFileSync('/bin/sleep', exe);
    fs.chmodSync(exe, 0o755);
    programs.push(spawn(exe, ['600'], { stdio: 'ignore' }));
  }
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
  // The page's clock runs as time does, and jumps when a test says so.
  await page.clock.install();
  await page.goto(base);
});

test.after(async () => {
  if (browser) await browser.close();
  for (const p of programs) p.kill();
  if (world) {
    try { process.kill(hostPid(), 'SIGCONT'); } catch (e) { /* gone */ }
    try { process.kill(-world.pid, 'SIGTERM'); } catch (e) { /* already gone */ }
  }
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

test('Enter in the e-mail field goes on to the password; a double Enter logs in once and shows home', async () => {
  await page.fill('#l-pass', '');
  await page.press('#l-email', 'Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'l-pass');
  await page.fill('#l-pass', 'correct horse');
  const before = await loginRequests();
  await slowClient(600);
  await page.press('#l-pass', 'Enter');
  await page.press('#l-pass', 'Enter');
  await page.waitForFunction(() => document.body.dataset.v === 'home');
  await fastClient();
  assert.equal(await loginRequests() - before, 1, 'logins sent to the service');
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
  assert.equal(await page.getAttribute('#power', 'aria-label'), '断开');
  assert.equal(await page.getByRole('switch', { name: '国内网站直连' }).getAttribute('aria-checked'), 'true');
  await shot('home');
  // A long exit address is cut, with the whole of it in the tooltip; the panel keeps its width.
  const width = () => page.$eval('.home-panel', (p) => p.getBoundingClientRect().width);
  const before = await width();
  await control('/_test/set', { exitIP: { ip: '2001:0db8:85a3:0000:0000:8a2e:0370:7334', country: 'AU' } });
  await page.click('#ip .refresh');
  await page.waitForFunction(() => document.getElementById('ip').textContent.includes('2001:0db8'), null, { timeout: 15000 });
  assert.equal(await width(), before);
  assert.equal(await page.getAttribute('#ip .ip-text', 'title'), '2001:0db8:85a3:0000:0000:8a2e:0370:7334 · 澳大利亚');
  assert.ok(await page.$eval('#ip .refresh', (b) => b.getBoundingClientRect().right <= document.querySelector('.home-panel').getBoundingClientRect().right));
  await control('/_test/set', { exitIP: { ip: '203.0.113.7', country: 'JP' } });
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

test('two quick split edits against a slow client both stay', async () => {
  await page.click('.nav-item[data-go="split"]');
  await slowClient(600);
  try {
    // Two programs added one after the other from the open picker.
    await page.click('#btn-running');
    await page.waitForSelector('#m-picker:not([hidden]) .padd[data-name="WeChat.exe"]', { timeout: 10000 });
    await shot('picker');
    await page.click('.padd[data-name="Steam.exe"]');
    await page.click('.padd[data-name="WeChat.exe"]');
    await page.click('#m-picker .close');
    const named = (apps, n) => apps.find((a) => a.name === n);
    await clientAppsBecome((apps) => named(apps, 'Steam.exe') && named(apps, 'WeChat.exe'), 'both added programs are kept');
    // Two unchecked one after the other.
    await page.waitForSelector('.arow:has-text("WeChat") .acheck');
    await page.locator('.arow', { hasText: 'Steam' }).locator('.acheck').click();
    await page.locator('.arow', { hasText: 'WeChat' }).locator('.acheck').click();
    await clientAppsBecome((apps) => !named(apps, 'Steam.exe').checked && !named(apps, 'WeChat.exe').checked, 'both programs unchecked');
  } finally {
    await fastClient();
  }
  // Once answered, the view shows the client's list.
  await page.waitForFunction(() => ['Steam', 'WeChat', 'Telegram'].every((n) => Array.from(document.querySelectorAll('.arow'))
    .some((r) => r.textContent.includes(n))));
  const shown = await page.$$eval('.arow .acheck', (l) => l.map((c) => c.getAttribute('aria-label') + ':' + c.getAttribute('aria-checked')));
  assert.deepEqual(shown, ['Telegram:true', 'Steam:false', 'WeChat:false']);
});

test('a hung client: the status stops claiming protection within seconds, and comes back', async () => {
  await page.click('.nav-item[data-go="home"]');
  assert.equal(await text('#st-text'), '已连接 · 已保护');
  const host = hostPid();
  process.kill(host, 'SIGSTOP');
  try {
    await page.waitForFunction(() => document.getElementById('st-text').textContent === '连接状态未知', null, { timeout: 8000 });
    assert.equal(await text('#tm'), '--:--:--');
    assert.equal(await text('#hi'), '客户端没有响应，无法确认是否已连接。');
    assert.ok(await page.isVisible('#lost'));
    await page.click('#power');
    await toastSays('客户端没有响应，现在无法连接或断开，请稍后再试。');
    await shot('lost');
  } finally {
    process.kill(host, 'SIGCONT');
  }
  await page.waitForFunction(() => document.getElementById('st-text').textContent === '已连接 · 已保护', null, { timeout: 10000 });
  assert.ok(!(await page.isVisible('#lost')));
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

test('the update check shows a newer release in the note and the modal, long notes scrolling inside it', async () => {
  const notes = Array.from({ length: 80 }, (_, i) => `${i + 1}. 修复了第 ${i + 1} 个问题`).join('\n');
  await control('/_test/set', { latest: { available: true, latest: { version: '3.0.10', url: 'https://example.com/dl', notes } } });
  await page.click('.nav-item[data-go="settings"]');
  await page.click('#btn-update');
  await page.waitForSelector('#m-update:not([hidden])');
  assert.equal(await text('#upd-title'), '发现新版本 v3.0.10');
  assert.equal(await text('#upd-notes'), notes, 'every line of the notes, each on its own');
  assert.equal(await text('#upd-text'), '发现新版本 v3.0.10');
  for (const sel of ['#upd-title', '#btn-download', '#m-update .close']) {
    const box = await page.locator(sel).boundingBox();
    assert.ok(box.y >= 34 && box.y + box.height <= 600, sel + ' stays in the window: ' + JSON.stringify(box));
  }
  assert.ok(await page.$eval('#upd-notes', (n) => n.scrollHeight > n.clientHeight), 'the notes scroll inside the modal');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-download');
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

test('node badges name the region; with 300 nodes the heading stays and a filter finds one', async () => {
  const badges = [['香港 01 | IPLC', 'HK'], ['日本 02', 'JP'], ['美国 03', 'US'], ['🇸🇬 新加坡 04', 'SG'], ['Tokyo JP 05', 'JP'],
    ['US West 06', 'US'], ['Korea 07', 'KR'], ['中国台湾 08', 'TW'], ['英国 伦敦 09', 'GB'], ['🇧🇷 Brasil 10', 'BR'],
    ['香港 CN2 GIA 11', 'HK'], ['USA 12', 'US'], ['Sus 13', ''], ['prime 14', ''], ['Jerusalem 15', '']];
  const names = badges.map((b) => b[0]);
  while (names.length < 300) names.push('备用节点 ' + (names.length + 1));
  await control('/_test/set', { subscription: 'proxies:\n' + names.map((n) => `- {name: "${n}", type: socks5, server: 127.0.0.1, port: 1}\n`).join('') });
  await page.click('.nav-item[data-go="account"]');
  await page.click('#btn-refresh');
  await page.click('.nav-item[data-go="lines"]');
  await page.waitForFunction(() => document.querySelectorAll('.lrow').length === 301, null, { timeout: 15000 });
  const marks = await page.$$eval('.lrow', (rows) => rows.map((r) => [r.dataset.node, r.querySelector('.mark').textContent,
    !!r.querySelector('.mark svg')]));
  for (const [name, want] of badges) {
    const got = marks.find((m) => m[0] === name);
    assert.deepEqual([got[1], got[2]], [want, !want], 'badge of ' + name);
  }
  await page.$eval('#views', (v) => { v.scrollTop = v.scrollHeight; });
  const box = await page.locator('#btn-test').boundingBox();
  assert.ok(box.y >= 34 && box.y + box.height <= 600, 'the test button stays in view: ' + JSON.stringify(box));
  assert.ok(await page.$eval('#btn-test', (b) => { const r = b.getBoundingClientRect(); return b.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)); }));
  await shot('lines-many');
  await page.fill('#line-search', 'jp');
  await page.waitForFunction(() => document.querySelectorAll('.lrow').length === 1);
  assert.equal(await text('.lrow b'), 'Tokyo JP 05');
  await page.fill('#line-search', '没有这条线路');
  await page.waitForSelector('text=没有匹配的线路。');
  await page.fill('#line-search', '');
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

test('logging out from the account view returns to login and leaves nothing of the account in the hidden views', async () => {
  await page.click('.nav-item[data-go="account"]');
  await page.waitForFunction(() => document.getElementById('a-status').textContent === '使用中');
  await page.click('#btn-logout');
  await page.waitForFunction(() => document.body.dataset.v === 'login');
  assert.equal(await text('#l-err'), '');
  const left = await page.evaluate(() => ({
    views: document.getElementById('views').textContent,
    plan: !document.getElementById('nav-exp').hidden,
    rows: document.querySelectorAll('.lrow,.arow').length,
  }));
  for (const gone of ['user@example.com', '2027-', '使用中', '<script>']) assert.ok(!left.views.includes(gone), gone + ' is still in a hidden view');
  assert.deepEqual([left.plan, left.rows], [false, 0]);
});

test('an expired session found by a poll returns to login', async () => {
  await page.fill('#l-email', 'user@example.com');
  await page.fill('#l-pass', 'correct horse');
  await page.click('#btn-login');
  await page.waitForFunction(() => document.body.dataset.v === 'home');
  await control('/_test/set', { expireTokens: true });
  await page.click('.nav-item[data-go="account"]');
  await page.waitForFunction(() => document.body.dataset.v === 'login', null, { timeout: 10000 });
  assert.equal(await text('#l-err'), '登录已过期，请重新登录');
  await control('/_test/set', { expireTokens: false });
});

test('an expired session found by the periodic account refresh says so on the login view', async () => {
  // The account load right after login fails, so the client has no record
  // cached and the refresh five minutes later asks the service.
  await control('/_test/set', { routes: { '/api/me': { status: 503, body: '{"ok": false, "message": "维护中"}' } } });
  await page.fill('#l-pass', 'correct horse');
  await page.click('#btn-login');
  await page.waitForFunction(() => document.body.dataset.v === 'home');
  await control('/_test/set', { routes: {}, expireTokens: true });
  await page.clock.fastForward('05:01');
  try {
    await page.waitForFunction(() => document.body.dataset.v === 'login', null, { timeout: 10000 });
    assert.equal(await text('#l-err'), '登录已过期，请重新登录');
    await shot('login-expired');
  } finally {
    await control('/_test/set', { expireTokens: false });
  }
});

test('a keyboard-only walk: log in, connect, choose a line, add a program, log out', async () => {
  await control('/_test/set', { subscription: 'proxies:\n- {name: "香港 01", type: socks5, server: 127.0.0.1, port: 1}\n- {name: "日本 02", type: socks5, server: 127.0.0.1, port: 1}\n' });
  await page.evaluate(() => document.activeElement.blur());
  await tabTo('#l-email');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('user@example.com');
  await page.keyboard.press('Enter');
  await page.keyboard.type('correct horse');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.body.dataset.v === 'home');

  await tabTo('#power');
  if (await page.getAttribute('#power', 'aria-label') === '断开') {
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('power').getAttribute('aria-label') === '连接', null, { timeout: 10000 });
  }
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('st-text').textContent === '已连接 · 已保护', null, { timeout: 30000 });
  assert.equal(await page.getAttribute('#power', 'aria-label'), '断开');

  await tabTo('button[data-go="lines"]');
  await page.keyboard.press('Enter');
  await tabTo('.lrow[data-node="日本 02"]');
  await page.keyboard.press('Space');
  await toastSays('已切换线路');
  await page.waitForSelector('.lrow[data-node="日本 02"][aria-checked="true"]');

  await tabTo('.nav-item[data-go="split"]', { back: true });
  await page.keyboard.press('Enter');
  await tabTo('.mode-card[data-split="true"]');
  await tabTo('#btn-running');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.id === 'picker-search');
  await page.keyboard.type('zoom');
  await tabTo('.padd[data-name="Zoom.exe"]');
  await page.keyboard.press('Enter');
  await tabTo('#m-picker .close');
  await page.keyboard.press('Enter');
  await clientAppsBecome((apps) => apps.some((a) => a.name === 'Zoom.exe' && a.checked), 'the program added from the keyboard is kept');
  await tabTo('.acheck[aria-label="Zoom"]');
  await page.keyboard.press('Space');
  await clientAppsBecome((apps) => apps.some((a) => a.name === 'Zoom.exe' && !a.checked), 'the switch works from the keyboard');

  await tabTo('.nav-item[data-go="account"]', { back: true });
  await page.keyboard.press('Enter');
  await tabTo('#btn-logout');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.body.dataset.v === 'login', null, { timeout: 10000 });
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
    return { state: state.loggedIn, email: account.email, unknown, noArgs, extra, wrongType, own };
  });
  assert.equal(got.state, true);
  assert.equal(got.email, 'user@example.com');
  assert.equal(got.unknown, 'unknown method noSuchMethod');
  assert.equal(got.noArgs, 'function arguments mismatch');
  assert.equal(got.extra, 'function arguments mismatch');
  assert.match(got.wrongType, /^json: cannot unmarshal string into argument 1 of type integer$/);
  assert.equal(got.own, null, 'the bridge\'s own promise resolves with null');
  // Every call is settled and let go. The page's own state poll may be in
  // flight at any one moment, so the check waits for a moment with none.
  await bridged.waitForFunction(
    () => Object.keys(window._rpc).filter((k) => k !== 'nextSeq' && window._rpc[k] !== undefined).length === 0,
    null, { timeout: 10000 });
  await bridged.close();
});

test('the host killed mid-session: the status leaves "protected", failures read as sentences, progress texts end', async () => {
  // Logged in again by the bridged page.
  await page.waitForFunction(() => document.body.dataset.v !== 'login', null, { timeout: 10000 });
  await page.click('.nav-item[data-go="home"]');
  if (await text('#st-text') !== '已连接 · 已保护') {
    await page.click('#power');
    await page.waitForFunction(() => document.getElementById('st-text').textContent === '已连接 · 已保护', null, { timeout: 30000 });
  }
  process.kill(hostPid(), 'SIGKILL');
  await page.waitForFunction(() => document.getElementById('st-text').textContent === '连接状态未知', null, { timeout: 8000 });
  assert.ok(await page.isVisible('#lost'));
  const cases = [
    ['account', '#btn-refresh', () => toastSays('无法连接到客户端，请稍后重试。')],
    ['settings', '#btn-update', () => page.waitForFunction(() => document.getElementById('upd-text').textContent === '检查没有完成：无法连接到客户端，请稍后重试。')],
    ['settings', '#settings [data-go="diag"]', () => page.waitForFunction(() => document.getElementById('diag-list').textContent === '诊断没有完成：无法连接到客户端，请稍后重试。')],
  ];
  for (const [nav, button, seen] of cases) {
    await page.click(`.nav-item[data-go="${nav}"]`);
    await page.click(button);
    await seen();
  }
});
