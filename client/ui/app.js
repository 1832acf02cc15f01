'use strict';
// The page's script: calls into the client, polls the state once a second
// and renders every view. The pure helpers at the top are also loaded by
// the Node tests (see the exports at the end).

const SUPPORT = '@@SUPPORT@@';

function esc(s) {
  if (s === null || s === undefined) return '';
  return String(s).replace(/[&<>"']/g, (c) => '&#' + c.charCodeAt(0) + ';');
}

function fmtSpeed(b) {
  if (!b) return '0 KB/s';
  if (b < 1048576) { const k = b / 1024; return (k < 10 ? k.toFixed(1) : k.toFixed(0)) + ' KB/s'; }
  return (b / 1048576).toFixed(1) + ' MB/s';
}

function fmtBytes(b) {
  if (b === null || b === undefined) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = b, u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return (u >= 3 ? v.toFixed(2) : String(Math.round(v))) + ' ' + units[u];
}

function pad2(n) { return n < 10 ? '0' + n : String(n); }

function fmtTime(sec) {
  sec = Math.max(0, Math.floor(sec || 0));
  return pad2(Math.floor(sec / 3600)) + ':' + pad2(Math.floor(sec / 60) % 60) + ':' + pad2(sec % 60);
}

function fmtDate(d) {
  const t = d ? new Date(d) : null;
  if (!t || isNaN(t.getTime())) return '—';
  return t.getFullYear() + '-' + pad2(t.getMonth() + 1) + '-' + pad2(t.getDate());
}

function todayLocal(now) {
  const t = now || new Date();
  return t.getFullYear() + '-' + pad2(t.getMonth() + 1) + '-' + pad2(t.getDate());
}

function daysLeft(d, now) {
  return Math.ceil((new Date(d).getTime() - (now === undefined ? Date.now() : now)) / 86400000);
}

function delayTxt(ms) { return ms < 0 ? '超时' : ms > 0 ? ms + 'ms' : '—'; }
function delayCls(ms) { return ms < 0 ? 'bad' : ms > 400 ? 'amber' : 'green'; }

const MARK_COLORS = ['#2aa3e0', '#e8a317', '#1f8fd6', '#2bb24c', '#2a475e', '#8a5cf6', '#e5484d', '#0ea5a4'];
function markColor(name) {
  let h = 0;
  for (const ch of String(name)) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  return MARK_COLORS[h % 8];
}

function kindOf(type) {
  if (type === 'vless') return '抗干扰强 · TCP';
  if (type === 'hysteria2') return '弱网更稳 · UDP';
  return esc(String(type || '').toUpperCase());
}

// Plan figures shared by the home card, the navigation box and the account view.
function planInfo(me, now) {
  const plan = (me && me.plan) || {};
  const has = !!plan.status && plan.status !== 'NONE';
  const days = has ? daysLeft(plan.expireAt, now) : 0;
  let badge;
  if (!has) badge = ['未开通', 'red'];
  else if (!plan.active) badge = [days <= 0 ? '已到期' : '已停用', 'red'];
  else if (days <= 3) badge = ['即将到期', 'amber'];
  else badge = ['使用中', 'green'];
  const traffic = !has ? '—' : fmtBytes(plan.trafficUsed) + ' / ' + (plan.trafficLimit ? fmtBytes(plan.trafficLimit) : '不限');
  const bar = plan.trafficLimit ? Math.min(100, (plan.trafficUsed / plan.trafficLimit) * 100) : 0;
  return { plan, has, days, badge, traffic, bar };
}

// ---- The page ----------------------------------------------------------------

let S = null, ME = null, view = 'login', lastExpiryCheck = 0, lastReport = '';
let _seq = 0;
const _wait = {};
let lastLines = '', toastTimer = 0;
// Polls may be answered out of order: an answer older than the one shown is
// dropped, so an action never works from a state from before it.
let pollSeq = 0, pollShown = 0;

function call(method, params) {
  params = params || {};
  if (typeof window.hkcall === 'function') {
    return new Promise((resolve, reject) => {
      const id = ++_seq;
      _wait[id] = { resolve, reject };
      window.hkcall(id, method, JSON.stringify(params));
    });
  }
  return fetch('/rpc/' + method, { method: 'POST', body: JSON.stringify(params) })
    .then((r) => r.json())
    .then((j) => { if (j.error) throw new Error(j.error); return j.result; });
}

if (typeof window !== 'undefined') {
  window.__hkres = function (id, ok, data) {
    const w = _wait[id];
    if (!w) return;
    delete _wait[id];
    if (ok) w.resolve(data); else w.reject(new Error(data));
  };
}

const $ = (id) => document.getElementById(id);
function setText(id, t) { const e = $(id); if (e) e.textContent = t; }

function toast(text) {
  const t = $('toast');
  t.textContent = text;
  t.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove('show'), 2600);
}

function go(v) {
  view = v;
  document.body.dataset.v = v;
  document.querySelectorAll('.nav-item').forEach((n) => n.classList.toggle('on', n.dataset.go === v));
  if (v === 'lines') renderLines();
  if (v === 'split') renderSplit();
  if (v === 'account') loadAccount(true);
  if (v === 'diag') runDiag();
}

const STATUS = { off: '未连接', connecting: '正在连接…', on: '已连接 · 已保护', error: '连接失败' };

async function poll() {
  const mine = ++pollSeq;
  let s;
  try { s = await call('state'); } catch (e) { return; }
  if (mine < pollShown) return;
  pollShown = mine;
  S = s;
  if (!s.loggedIn) { if (view !== 'login') go('login'); return; }
  if (view === 'login') { go('home'); loadAccount(true); }
  const on = s.state === 'on';
  document.body.classList.toggle('connected', on);
  document.body.classList.toggle('connecting', s.state === 'connecting');
  document.body.classList.toggle('error', s.state === 'error');
  setText('st-text', STATUS[s.state] || s.state);
  setText('tm', fmtTime(on ? s.seconds : 0));
  setText('hi', on ? '点击断开' : s.state === 'connecting' ? (s.error || '正在建立安全通道…') : s.state === 'error' ? s.error : '点击连接');
  const ip = $('ip');
  if (on && s.exitIp) ip.innerHTML = '当前 IP：<b>' + esc(s.exitIp) + '</b> · ' + esc(s.exitGeo) + ' <span class="refresh" title="刷新">⟳</span>';
  else if (on) ip.innerHTML = '当前 IP：查询中… <span class="refresh" title="刷新">⟳</span>';
  else ip.textContent = '当前 IP：— · 未连接时使用本机网络';
  document.querySelectorAll('#modeseg button').forEach((b) => b.classList.toggle('on', b.dataset.mode === s.settings.mode));
  document.querySelectorAll('.switch').forEach((sw) => {
    const k = sw.dataset.key;
    sw.classList.toggle('on', k === 'autostart' ? !!s.autostart : !!s.settings[k]);
  });
  const shield = $('shield');
  shield.hidden = !s.settings.killSwitch;
  shield.textContent = s.killSwitchActive ? '🛡 断线保护中：已暂停上网' : '🛡 断线保护';
  const auto = !s.node;
  setText('ln', on && s.current ? s.current : auto ? '自动选择' : s.node);
  setText('ls', auto ? (on ? '自动选择 · 当前使用这条线路' : '主线路优先，故障自动切换') : '手动选择的线路');
  const lt = $('lt');
  lt.textContent = on ? delayTxt(s.curDelay) : '—';
  lt.className = on ? delayCls(s.curDelay) : '';
  setText('up', on ? fmtSpeed(s.up) : '—');
  setText('dn', on ? fmtSpeed(s.down) : '—');
  setText('ver', 'v' + s.version);
  const notice = $('notice');
  notice.hidden = !s.notice;
  notice.textContent = s.notice || '';
  if (view === 'lines') renderLines();
}

async function loadAccount(force) {
  let me;
  try { me = await call('account', { force: !!force }); } catch (e) { if (view === 'account') toast(e.message); return; }
  ME = me;
  const p = planInfo(me);
  setText('h-email', me.email || '—');
  setText('a-email', me.email || '—');
  setText('h-exp', p.has ? fmtDate(p.plan.expireAt) + '（剩余 ' + Math.max(p.days, 0) + ' 天）' : '未开通');
  setText('h-traffic', p.traffic);
  setText('a-traffic', p.traffic);
  $('nav-exp').hidden = !p.has;
  setText('nav-exp-date', p.has ? fmtDate(p.plan.expireAt) : '—');
  setText('nav-exp-left', !p.has ? '' : p.days > 0 ? '剩余 ' + p.days + ' 天' : '已到期');
  setText('a-exp', p.has ? fmtDate(p.plan.expireAt) : '—');
  setText('a-left', !p.has ? '' : p.days > 0 ? '剩余 ' + p.days + ' 天' : '已到期');
  $('a-bar').style.width = p.bar + '%';
  const devs = p.plan.devices || [];
  setText('a-dev', p.has ? devs.length + (p.plan.deviceLimit ? ' / ' + p.plan.deviceLimit : '') + ' 台' : '—');
  const badge = $('a-status');
  badge.textContent = p.badge[0];
  badge.className = 'badge ' + p.badge[1];
  call('deviceId').then((id) => setText('a-hwid', id)).catch(() => {});
  if (p.has && p.plan.active && p.days <= 3 && S && S.settings.remindSnooze !== todayLocal() &&
      Date.now() - lastExpiryCheck > 3600000) {
    lastExpiryCheck = Date.now();
    setText('exp-title', p.days <= 1 ? '您的套餐明天到期' : '您的套餐将在 ' + p.days + ' 天后到期');
    $('exp-text').innerHTML = '到期时间：' + esc(fmtDate(p.plan.expireAt)) + '<br>到期后将无法连接，续费后有效期自动顺延。';
    $('m-expiry').hidden = false;
  }
}

function renderLines() {
  if (!S) return;
  const nodes = S.nodes || [];
  let html = '<div class="lrow' + (!S.node ? ' sel' : '') + '" data-node=""><span class="mark">A</span><div class="grow"><b>自动选择</b><span class="tag">推荐</span>' +
    '<div class="muted small">主线路优先，断开时自动切到备用线路</div></div><span class="radio"></span></div>';
  if (!nodes.length) html += '<div class="empty">还没有取到线路。请确认套餐已开通，然后到「账户」点「刷新」。</div>';
  nodes.forEach((n, i) => {
    const role = nodes.length > 1 ? (i === 0 ? '主线路 · ' : '备用线路 · ') : '';
    html += '<div class="lrow' + (S.node === n.name ? ' sel' : '') + '" data-node="' + esc(n.name) + '"><span class="mark">HK</span>' +
      '<div class="grow"><b>' + esc(n.name) + '</b><div class="muted small">' + role + kindOf(n.type) + '</div></div>' +
      '<span class="delay ' + (n.delay ? delayCls(n.delay) : '') + '">' + delayTxt(n.delay) + '</span><span class="radio"></span></div>';
  });
  if (html === lastLines) return;
  lastLines = html;
  $('line-list').innerHTML = html;
}

function appName(a) { return String(a.name || '').replace(/\.exe$/i, ''); }

function appMark(name) {
  const first = String(name || '?').charAt(0).toUpperCase();
  return '<span class="amark" style="background:' + markColor(name) + '">' + esc(first) + '</span>';
}

function renderSplit() {
  if (!S) return;
  const apps = S.settings.apps || [];
  const q = ($('app-search').value || '').toLowerCase();
  document.querySelectorAll('.mode-card').forEach((c) => c.classList.toggle('sel', (c.dataset.split === 'true') === !!S.settings.splitOnly));
  const shown = apps.filter((a) => !q || String(a.name).toLowerCase().includes(q) || String(a.path || '').toLowerCase().includes(q));
  let html = '';
  shown.forEach((a) => {
    const i = apps.indexOf(a);
    html += '<div class="arow" data-i="' + i + '"><input type="checkbox" class="acheck"' + (a.checked ? ' checked' : '') + '>' + appMark(a.name) +
      '<div class="grow"><b>' + esc(appName(a)) + '</b><div class="apath">' + esc(a.path || a.name) + '</div></div><button class="btn aremove">移除</button></div>';
  });
  if (!shown.length) html = '<div class="empty">' + (apps.length ? '没有匹配的应用' : '还没有添加应用。点上面的按钮，从正在运行的程序里选，或者选一个 .exe 文件。') + '</div>';
  $('app-list').innerHTML = html;
  const checked = apps.filter((a) => a.checked).length;
  setText('split-note', 'ⓘ 应用分流仅在「全局模式」下生效；「仅浏览器」模式下不起作用。' +
    (S.settings.splitOnly ? '现在：只有勾选的 ' + checked + ' 个应用走 VPN，其他应用直接上网。' : '现在：所有应用都走 VPN，下面的勾选暂不生效。') + '修改后自动生效。');
}

async function saveApps(list) {
  try { await call('setApps', { apps: list }); } catch (e) { toast(e.message); return; }
  await poll();
  renderSplit();
}

function addApp(name, path) {
  const apps = (S && S.settings.apps) || [];
  if (apps.some((a) => String(a.name).toLowerCase() === String(name).toLowerCase())) { toast('已经在列表里了'); return false; }
  saveApps(apps.concat([{ name, path, checked: true }]));
  return true;
}

async function runDiag() {
  $('diag-list').innerHTML = '<div class="empty">正在检测，大约需要 10 秒…</div>';
  setText('diag-sum', '');
  const r = await call('diagnose');
  lastReport = r.report || '';
  let sum = '检查完成：' + r.pass + ' 项正常';
  if (r.warn) sum += '，' + r.warn + ' 项需注意';
  if (r.fail) sum += '，' + r.fail + ' 项异常';
  setText('diag-sum', sum);
  const mark = { pass: '✓', warn: '!', fail: '✕', skip: '–' }, word = { pass: '正常', warn: '注意', fail: '异常', skip: '跳过' };
  $('diag-list').innerHTML = (r.items || []).map((it) => '<div class="drow"><span class="dmark ' + esc(it.status) + '">' + (mark[it.status] || '') +
    '</span><div class="grow"><b>' + esc(it.name) + '</b><div class="muted small">' + esc(it.detail) + '</div></div><span>' + (word[it.status] || '') + '</span></div>').join('');
}

async function checkUpdate(quiet) {
  if (!quiet) setText('upd-text', '正在检查…');
  let u;
  try { u = await call('checkUpdate'); } catch (e) { return; }
  if (u.error) { if (!quiet) setText('upd-text', u.error); return; }
  if (!u.has) { if (!quiet) setText('upd-text', '当前已是最新版本（v' + u.current + '）'); return; }
  setText('upd-text', '发现新版本 v' + u.version);
  if (quiet) return;
  setText('upd-title', '发现新版本 v' + u.version);
  setText('upd-notes', u.notes || '');
  $('btn-download').dataset.href = u.url || '';
  $('m-update').hidden = false;
}

async function login() {
  const btn = $('btn-login');
  setText('l-err', '');
  btn.disabled = true;
  btn.textContent = '正在登录…';
  try {
    await call('login', { email: $('l-email').value, password: $('l-pass').value });
    $('l-pass').value = '';
    poll();
  } catch (e) {
    setText('l-err', e.message);
  }
  btn.disabled = false;
  btn.textContent = '登录';
}

function wire() {
  const tb = $('titlebar');
  tb.addEventListener('mousedown', (e) => { if (e.button === 0 && !e.target.closest('button')) call('win.drag').catch(() => {}); });
  $('btn-min').onclick = () => call('win.min').catch(() => {});
  $('btn-close').onclick = () => call('win.hide').catch(() => {});
  document.addEventListener('click', (e) => {
    const t = e.target.closest('[data-go],[data-url],.close,.refresh');
    if (!t) return;
    if (t.dataset.go) go(t.dataset.go);
    if (t.dataset.url) call('open', { url: t.dataset.url }).catch(() => {});
    if (t.classList.contains('close')) t.closest('.modal').hidden = true;
    if (t.classList.contains('refresh')) { call('refreshIP').catch(() => {}); toast('正在刷新 IP…'); }
  });
  $('power').onclick = async () => {
    if (!S) return;
    if (S.state === 'on' || S.state === 'connecting') {
      try { await call('disconnect'); } catch (e) { /* the next poll shows the truth */ }
    } else {
      call('connect').catch((e) => toast(e.message));
      setTimeout(poll, 200);
    }
    poll();
  };
  document.querySelectorAll('#modeseg button').forEach((b) => b.onclick = async () => {
    if (!S || b.dataset.mode === S.settings.mode) return;
    toast(S.state === 'on' ? '正在切换模式并重新连接…' : '已切换');
    try { await call('setSetting', { key: 'mode', value: b.dataset.mode }); } catch (e) { toast(e.message); }
    poll();
  });
  document.querySelectorAll('.switch').forEach((sw) => sw.onclick = async () => {
    const v = !sw.classList.contains('on');
    sw.classList.toggle('on', v);
    try { await call('setSetting', { key: sw.dataset.key, value: v }); } catch (e) { toast(e.message); sw.classList.toggle('on', !v); }
    poll();
  });
  $('line-list').onclick = async (e) => {
    const row = e.target.closest('.lrow');
    if (!row) return;
    try { await call('selectNode', { name: row.dataset.node }); } catch (err) { return; }
    toast('已切换线路');
    poll();
  };
  $('btn-test').onclick = async () => {
    if (!S || S.state !== 'on') { toast('连接后才能测速'); return; }
    toast('正在测速…');
    try { await call('testDelays'); } catch (e) { return; }
    poll();
  };
  document.querySelectorAll('.mode-card').forEach((c) => c.onclick = async () => {
    try { await call('setSetting', { key: 'splitOnly', value: c.dataset.split === 'true' }); } catch (e) { return; }
    await poll();
    renderSplit();
  });
  $('app-search').oninput = renderSplit;
  $('app-list').onclick = (e) => {
    const row = e.target.closest('.arow');
    if (!row || !S) return;
    const apps = (S.settings.apps || []).slice();
    const i = Number(row.dataset.i);
    if (e.target.classList.contains('acheck')) { apps[i] = Object.assign({}, apps[i], { checked: !apps[i].checked }); saveApps(apps); }
    if (e.target.classList.contains('aremove')) { apps.splice(i, 1); saveApps(apps); }
  };
  $('btn-running').onclick = async () => {
    let list;
    try { list = await call('listProcesses'); } catch (e) { return; }
    const have = ((S && S.settings.apps) || []).map((a) => String(a.name).toLowerCase());
    const rows = (list || []).filter((p) => !have.includes(String(p.name).toLowerCase()));
    $('picker-list').innerHTML = rows.length ? rows.map((p) => '<div class="arow">' + appMark(p.name) + '<div class="grow"><b>' + esc(p.name) +
      '</b><div class="apath">' + esc(p.path) + '</div></div><button class="btn padd" data-name="' + esc(p.name) + '" data-path="' + esc(p.path) + '">添加</button></div>').join('')
      : '<div class="empty">没有可添加的程序</div>';
    $('m-picker').hidden = false;
  };
  $('picker-list').onclick = (e) => {
    const b = e.target.closest('.padd');
    if (!b) return;
    if (addApp(b.dataset.name, b.dataset.path)) b.closest('.arow').remove();
  };
  $('btn-browse').onclick = async () => {
    let p;
    try { p = await call('browseExe'); } catch (e) { return; }
    if (p) addApp(p.name, p.path);
  };
  $('btn-refresh').onclick = async () => {
    toast('正在刷新…');
    try { await call('refreshSub'); } catch (e) { toast(e.message); }
    loadAccount(true);
    poll();
  };
  $('btn-logout').onclick = async () => {
    try { await call('logout'); } catch (e) { return; }
    go('login');
  };
  $('btn-repair').onclick = async () => {
    if (!window.confirm('修复网络会先断开 VPN，然后恢复系统代理、防火墙和 DNS 设置。继续吗？')) return;
    let steps;
    try { steps = await call('repair'); } catch (e) { return; }
    toast('已完成：' + (steps || []).join('；'));
    poll();
  };
  $('btn-update').onclick = () => checkUpdate(false);
  $('btn-download').onclick = () => { call('open', { url: $('btn-download').dataset.href }).catch(() => {}); $('m-update').hidden = true; };
  $('btn-rediag').onclick = () => runDiag().catch(() => {});
  $('btn-copydiag').onclick = async () => { try { await call('copy', { text: lastReport }); } catch (e) { return; } toast('诊断报告已复制'); };
  $('btn-senddiag').onclick = async () => {
    try {
      const r = await call('sendDiag', { text: lastReport });
      toast(r && r.id ? '已发送给客服，报告编号 #' + r.id + '。请到 Telegram 客服 @' + SUPPORT + ' 告知这个编号。' : '已发送给客服。请到 Telegram 客服 @' + SUPPORT + ' 说明情况。');
    } catch (e) { toast('发送失败：' + e.message); }
  };
  $('btn-copytg').onclick = async () => { try { await call('copy', { text: '@' + SUPPORT }); } catch (e) { return; } toast('已复制 @' + SUPPORT); };
  $('btn-renew').addEventListener('click', () => { $('m-expiry').hidden = true; });
  $('btn-snooze').onclick = async () => { try { await call('snoozeExpiry'); } catch (e) { return; } $('m-expiry').hidden = true; poll(); };
  $('btn-login').onclick = login;
  $('l-pass').addEventListener('keydown', (e) => { if (e.key === 'Enter') login(); });
}

if (typeof document !== 'undefined') {
  document.addEventListener('DOMContentLoaded', () => {
    wire();
    poll();
    setInterval(poll, 1000);
    setInterval(() => { if (view !== 'login') loadAccount(false); }, 300000);
    setTimeout(() => checkUpdate(true), 5000);
  });
}

if (typeof module !== 'undefined') {
  module.exports = { esc, fmtSpeed, fmtBytes, fmtTime, fmtDate, daysLeft, delayTxt, delayCls, markColor, kindOf, planInfo, todayLocal };
}
