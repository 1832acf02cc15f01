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

// The regions a node's name may name: the places the exit-address view
// knows, in Chinese and in English, plus the two-letter code as a word of
// its own (upper case only, so "us" inside a word is no region) and a flag.
// The region named first in the name wins.
const REGIONS = [
  ['HK', '香港', 'Hong ?Kong'], ['TW', '台湾|臺灣', 'Taiwan'], ['MO', '澳门', 'Maca[uo]'], ['CN', '中国大陆|大陆', 'Mainland China'],
  ['SG', '新加坡|狮城', 'Singapore'], ['JP', '日本', 'Japan'], ['US', '美国', 'United States|USA|America'], ['KR', '韩国', 'Korea'],
  ['GB', '英国', 'United Kingdom|Britain|UK'], ['DE', '德国', 'Germany'], ['TH', '泰国', 'Thailand'], ['MY', '马来西亚', 'Malaysia'],
  ['FR', '法国', 'France'], ['NL', '荷兰', 'Netherlands'], ['CA', '加拿大', 'Canada'], ['AU', '澳大利亚|澳洲', 'Australia'],
  // "CN2" names a carrier's route, not a region: the code CN alone is left out.
].map(([code, zh, en]) => [code, zh.split('|'),
  new RegExp('(?:^|[^A-Za-z])(?:' + (code === 'CN' ? '' : '(' + code + ')(?![A-Za-z])|') + '(?:' + en + ')(?![a-z]))', 'i')]);
const regionCache = new Map();
function regionOf(name) {
  const s = String(name || '');
  if (regionCache.has(s)) return regionCache.get(s);
  let best = '', at = Infinity;
  const seen = (code, i) => { if (i >= 0 && i < at) { best = code; at = i; } };
  const flag = /\uD83C([\uDDE6-\uDDFF])\uD83C([\uDDE6-\uDDFF])/.exec(s);
  if (flag) seen(String.fromCharCode(flag[1].charCodeAt(0) - 0xDDE6 + 65, flag[2].charCodeAt(0) - 0xDDE6 + 65), flag.index);
  for (const [code, zh, en] of REGIONS) {
    for (const w of zh) seen(code, s.indexOf(w));
    const m = en.exec(s);
    // The code itself counts only in upper case; the names in any case.
    if (m && (!m[1] || m[1] === code)) seen(code, m.index);
  }
  if (regionCache.size > 2000) regionCache.clear();
  regionCache.set(s, best);
  return best;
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

// Split-list edits. Each edit names one program and says what the user
// made of it; edits are applied in order to the list the client last
// reported, so two quick edits build on each other instead of both on the
// same old poll.
function sameName(a, b) { return String(a).toLowerCase() === String(b).toLowerCase(); }
function applyEdits(list, edits) {
  const out = (list || []).map((a) => Object.assign({}, a));
  for (const e of edits) {
    const i = out.findIndex((a) => sameName(a.name, e.name));
    if (e.op === 'add') { if (i < 0) out.push({ name: e.name, path: e.path, checked: true }); }
    else if (i >= 0 && e.op === 'remove') out.splice(i, 1);
    else if (i >= 0 && e.op === 'check') out[i].checked = e.checked;
  }
  return out;
}

// ---- The page ----------------------------------------------------------------

let S = null, ME = null, view = 'login', lastExpiryCheck = 0, lastReport = '';
let _seq = 0;
const _wait = {};
let lastLines = '', toastTimer = 0;
// Polls may be answered out of order: an answer older than the one shown is
// dropped, so an action never works from a state from before it.
let pollSeq = 0, pollShown = 0;
// Contact with the client: polls in flight, poll rounds in a row without an
// answer, and whether the page has said it lost contact.
let polling = 0, missed = 0, lost = false;
// Edits of the split list not yet sent, and those of the "setApps" in flight
// (one at a time).
let appEdits = [], appsSending = [], appsBusy = false;
// Bumped when the account leaves, so late answers for it change nothing.
let acctGen = 0, loggingIn = false, loggingOut = false, diagSeq = 0, modalFrom = null, pickerRows = [];

const EXPIRED = '登录已过期，请重新登录';
const NO_ANSWER = '客户端没有响应，请稍后重试。';
const NO_CONTACT = '无法连接到客户端，请稍后重试。';
// How long each call may take before the page gives up on it (ms). A connect
// runs the whole connect sequence; the file dialog waits for the user.
const LIMITS = { state: 5000, connect: 120000, disconnect: 60000, setSetting: 120000, setApps: 60000, refreshSub: 90000,
  testDelays: 90000, diagnose: 120000, repair: 120000, login: 60000, sendDiag: 60000, checkUpdate: 60000, browseExe: 0 };

function call(method, params) {
  const body = JSON.stringify(params || {});
  const limit = method in LIMITS ? LIMITS[method] : 30000;
  let id = 0, ctl = null, timer = 0;
  const answer = new Promise((resolve, reject) => {
    if (typeof window.hkcall === 'function') {
      id = ++_seq;
      _wait[id] = { resolve, reject };
      const fail = () => { if (_wait[id]) { delete _wait[id]; reject(new Error(NO_CONTACT)); } };
      try {
        const p = window.hkcall(id, method, body);
        if (p && typeof p.catch === 'function') p.catch(fail);
      } catch (e) { fail(); }
      return;
    }
    ctl = new AbortController();
    fetch('/rpc/' + method, { method: 'POST', body, signal: ctl.signal })
      .then((r) => r.json())
      .then((j) => (j && j.error ? reject(new Error(j.error)) : resolve(j ? j.result : null)),
        () => reject(new Error(NO_CONTACT)));
  });
  if (!limit) return answer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => {
      if (id) delete _wait[id];
      if (ctl) ctl.abort();
      reject(new Error(NO_ANSWER));
    }, limit);
  });
  return Promise.race([answer, late]).finally(() => clearTimeout(timer));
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
function setText(id, t) { const e = $(id); if (e && e.textContent !== t) e.textContent = t; }
function setAttr(e, name, v) { if (e.getAttribute(name) !== v) e.setAttribute(name, v); }

// Replaces a list's HTML when it changed, keeping the keyboard focus on the
// control with the same focus key (data-fk), if it is still there.
function setHTML(el, html) {
  if (el._html === html) return;
  el._html = html;
  const f = document.activeElement;
  const key = f && el.contains(f) ? f.dataset.fk : undefined;
  el.innerHTML = html;
  if (key === undefined) return;
  const again = Array.from(el.querySelectorAll('[data-fk]')).find((c) => c.dataset.fk === key);
  if (again) again.focus();
  else { const first = el.querySelector('button,input'); if (first) first.focus(); }
}

function toast(text) {
  const t = $('toast');
  t.textContent = text;
  t.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove('show'), 2600);
}

function setSwitch(sw, on) {
  sw.classList.toggle('on', on);
  setAttr(sw, 'aria-checked', String(on));
}

function openModal(id, first) {
  const m = $(id);
  if (m.hidden) {
    if (!document.querySelector('.modal:not([hidden])')) modalFrom = document.activeElement;
    m.hidden = false;
    // The views behind a modal take no focus and no clicks until it closes.
    ['nav', 'views', 'login'].forEach((v) => { $(v).inert = true; });
  }
  const f = first ? $(first) : m.querySelector('button');
  if (f) f.focus();
}

function closeModal(m) {
  m.hidden = true;
  if (document.querySelector('.modal:not([hidden])')) return;
  ['nav', 'views', 'login'].forEach((v) => { $(v).inert = false; });
  if (modalFrom && modalFrom.isConnected) modalFrom.focus();
  modalFrom = null;
}

function go(v) {
  view = v;
  document.body.dataset.v = v;
  document.querySelectorAll('.nav-item').forEach((n) => {
    n.classList.toggle('on', n.dataset.go === v);
    if (n.dataset.go === v) n.setAttribute('aria-current', 'page'); else n.removeAttribute('aria-current');
  });
  if (v === 'lines') renderLines();
  if (v === 'split') renderSplit();
  if (v === 'account') loadAccount(true);
  if (v === 'diag') runDiag();
  const f = document.activeElement;
  if (v === 'login' && !(f && f.closest && f.closest('#login'))) $($('l-email').value ? 'l-pass' : 'l-email').focus();
}

// The texts of every view that shows something of the account, as the page
// starts with them; put back when the account leaves.
const ACCOUNT_TEXTS = ['h-email', 'h-exp', 'h-traffic', 'a-email', 'a-status', 'a-exp', 'a-left', 'a-traffic', 'a-dev', 'a-hwid',
  'nav-exp-date', 'nav-exp-left', 'ln', 'ls', 'lt', 'h-mark', 'up', 'dn', 'split-note', 'diag-sum', 'exp-title', 'exp-text'];
const fresh = {};

// The account is gone (logged out here, or the client dropped an expired
// session): nothing of it stays in the hidden views, and the login view says
// why when the user did not log out.
function leaveAccount(expired) {
  acctGen++;
  ME = null;
  lastExpiryCheck = 0;
  lastReport = '';
  appEdits = [];
  pickerRows = [];
  for (const id of ACCOUNT_TEXTS) $(id).innerHTML = fresh[id];
  $('a-status').className = 'badge';
  $('a-bar').style.width = '0';
  $('nav-exp').hidden = true;
  $('ln').removeAttribute('title');
  for (const id of ['line-list', 'app-list', 'picker-list', 'diag-list']) setHTML($(id), '');
  lastLines = '';
  for (const id of ['line-search', 'app-search', 'picker-search', 'l-pass']) $(id).value = '';
  document.querySelectorAll('.modal:not([hidden])').forEach(closeModal);
  // Polls sent before this point may still say "logged in": drop them.
  pollShown = ++pollSeq;
  go('login');
  setText('l-err', expired ? EXPIRED : '');
}

const STATUS = { off: '未连接', connecting: '正在连接…', on: '已连接 · 已保护', error: '连接失败' };

function ipLine(html) { setHTML($('ip'), html); }
const REFRESH = '<button class="refresh" data-fk="ip" title="刷新" aria-label="刷新 IP">⟳</button>';

// No answer from the client for a few rounds: claim nothing about the
// connection, and say so.
function loseContact() {
  if (++missed < 3 || lost) return;
  lost = true;
  document.body.classList.remove('connected', 'connecting', 'error');
  document.body.classList.add('lost');
  $('lost').hidden = false;
  setText('st-text', '连接状态未知');
  setText('tm', '--:--:--');
  setText('hi', '客户端没有响应，无法确认是否已连接。');
  ipLine('<span class="ip-text">当前 IP：—</span>');
  setText('shield-text', '断线保护');
  setText('lt', '—');
  $('lt').className = '';
  setText('up', '—');
  setText('dn', '—');
}

function tick() {
  if (polling) loseContact();
  else poll();
}

// Asks the state and shows it; true when the client answered.
async function poll() {
  const mine = ++pollSeq;
  let s, ok = false;
  polling++;
  try { s = await call('state'); ok = true; } catch (e) { /* counted below */ }
  polling--;
  if (!ok) { loseContact(); return false; }
  missed = 0;
  if (mine < pollShown) return true;
  pollShown = mine;
  S = s;
  if (lost) { lost = false; document.body.classList.remove('lost'); $('lost').hidden = true; }
  if (!s.loggedIn) { if (view !== 'login') leaveAccount(!loggingOut); return true; }
  if (view === 'login') { go('home'); loadAccount(true); }
  const on = s.state === 'on';
  document.body.classList.toggle('connected', on);
  document.body.classList.toggle('connecting', s.state === 'connecting');
  document.body.classList.toggle('error', s.state === 'error');
  setText('st-text', STATUS[s.state] || s.state);
  setText('tm', fmtTime(on ? s.seconds : 0));
  setText('hi', on ? '点击断开' : s.state === 'connecting' ? (s.error || '正在建立安全通道…') : s.state === 'error' ? s.error : '点击连接');
  setAttr($('power'), 'aria-label', on || s.state === 'connecting' ? '断开' : '连接');
  if (on && s.exitIp) ipLine('<span class="ip-text" title="' + esc(s.exitIp + ' · ' + s.exitGeo) + '">当前 IP：<b>' + esc(s.exitIp) + '</b> · ' + esc(s.exitGeo) + '</span>' + REFRESH);
  else if (on) ipLine('<span class="ip-text">当前 IP：查询中…</span>' + REFRESH);
  else ipLine('<span class="ip-text">当前 IP：— · 未连接时使用本机网络</span>');
  document.querySelectorAll('#modeseg button').forEach((b) => {
    b.classList.toggle('on', b.dataset.mode === s.settings.mode);
    setAttr(b, 'aria-pressed', String(b.dataset.mode === s.settings.mode));
  });
  document.querySelectorAll('.switch[data-key]').forEach((sw) => {
    const k = sw.dataset.key;
    setSwitch(sw, k === 'autostart' ? !!s.autostart : !!s.settings[k]);
  });
  $('shield').hidden = !s.settings.killSwitch;
  setText('shield-text', s.killSwitchActive ? '断线保护中：已暂停上网' : '断线保护');
  const auto = !s.node;
  const name = on && s.current ? s.current : auto ? '' : s.node;
  setText('ln', name || '自动选择');
  setAttr($('ln'), 'title', name || '自动选择');
  const mark = name ? markOf(name) : 'A';
  if ($('h-mark').innerHTML !== mark) $('h-mark').innerHTML = mark;
  setText('ls', auto ? (on ? '自动选择 · 当前使用这条线路' : '主线路优先，故障自动切换') : '手动选择的线路');
  const lt = $('lt');
  setText('lt', on ? delayTxt(s.curDelay) : '—');
  lt.className = on ? delayCls(s.curDelay) : '';
  setText('up', on ? fmtSpeed(s.up) : '—');
  setText('dn', on ? fmtSpeed(s.down) : '—');
  setText('ver', 'v' + s.version);
  const notice = $('notice');
  notice.hidden = !s.notice;
  setText('notice', s.notice || '');
  if (view === 'lines') renderLines();
  return true;
}

async function loadAccount(force) {
  const gen = acctGen;
  let me;
  try { me = await call('account', { force: !!force }); } catch (e) {
    if (gen !== acctGen) return;
    // The client has dropped the session: back to login at once, with the reason.
    if (e.message === EXPIRED) { leaveAccount(true); return; }
    if (view === 'account') toast(e.message);
    return;
  }
  if (gen !== acctGen || view === 'login') return;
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
  setText('a-status', p.badge[0]);
  badge.className = 'badge ' + p.badge[1];
  call('deviceId').then((id) => { if (gen === acctGen) setText('a-hwid', id); }).catch(() => {});
  if (p.has && p.plan.active && p.days <= 3 && S && S.settings.remindSnooze !== todayLocal() &&
      Date.now() - lastExpiryCheck > 3600000) {
    lastExpiryCheck = Date.now();
    setText('exp-title', p.days <= 1 ? '您的套餐明天到期' : '您的套餐将在 ' + p.days + ' 天后到期');
    $('exp-text').innerHTML = '到期时间：' + esc(fmtDate(p.plan.expireAt)) + '<br>到期后将无法连接，续费后有效期自动顺延。';
    openModal('m-expiry');
  }
}

// A region badge's content: the region's code, or a neutral globe.
function markOf(name) {
  const r = regionOf(name);
  return r ? esc(r) : '<svg class="ico"><use href="#i-globe"/></svg>';
}

function lineRow(name, mark, title, sub, delay, sel) {
  return '<button class="lrow' + (sel ? ' sel' : '') + '" role="radio" aria-checked="' + sel + '" data-node="' + esc(name) + '" data-fk="' + esc(name) +
    '"><span class="mark" aria-hidden="true">' + mark + '</span><span class="grow">' + title + '<span class="muted small">' + sub + '</span></span>' +
    delay + '<span class="radio" aria-hidden="true"></span></button>';
}

function renderLines() {
  if (!S) return;
  const nodes = S.nodes || [];
  const q = $('line-search').value.trim().toLowerCase();
  let html = q ? '' : lineRow('', 'A', '<b>自动选择</b><span class="tag">推荐</span>', '主线路优先，断开时自动切到备用线路', '', !S.node);
  if (!nodes.length) html += '<div class="empty">还没有取到线路。请确认套餐已开通，然后到「账户」点「刷新」。</div>';
  let shown = 0;
  nodes.forEach((n, i) => {
    if (q && !String(n.name).toLowerCase().includes(q)) return;
    shown++;
    const role = nodes.length > 1 ? (i === 0 ? '主线路 · ' : '备用线路 · ') : '';
    html += lineRow(n.name, markOf(n.name), '<b title="' + esc(n.name) + '">' + esc(n.name) + '</b>', role + kindOf(n.type),
      '<span class="delay ' + (n.delay ? delayCls(n.delay) : '') + '">' + delayTxt(n.delay) + '</span>', S.node === n.name);
  });
  if (nodes.length && q && !shown) html += '<div class="empty">没有匹配的线路。</div>';
  if (html === lastLines) return;
  lastLines = html;
  setHTML($('line-list'), html);
}

function appName(a) { return String(a.name || '').replace(/\.exe$/i, ''); }

function appMark(name) {
  const first = String(name || '?').charAt(0).toUpperCase();
  return '<span class="amark" aria-hidden="true" style="background:' + markColor(name) + '">' + esc(first) + '</span>';
}

// The split list as the user sees it: the client's, with the edits not yet
// answered applied.
function shownApps() { return applyEdits(S && S.settings.apps, appsSending.concat(appEdits)); }

function renderSplit() {
  if (!S) return;
  const apps = shownApps();
  const q = ($('app-search').value || '').toLowerCase();
  document.querySelectorAll('.mode-card').forEach((c) => {
    const sel = (c.dataset.split === 'true') === !!S.settings.splitOnly;
    c.classList.toggle('sel', sel);
    setAttr(c, 'aria-checked', String(sel));
  });
  const shown = apps.filter((a) => !q || String(a.name).toLowerCase().includes(q) || String(a.path || '').toLowerCase().includes(q));
  let html = '';
  shown.forEach((a) => {
    const n = esc(a.name);
    html += '<div class="arow"><button class="switch acheck' + (a.checked ? ' on' : '') + '" role="switch" aria-checked="' + !!a.checked +
      '" aria-label="' + esc(appName(a)) + '" data-name="' + n + '" data-fk="c' + n + '"></button>' + appMark(a.name) +
      '<div class="grow"><b>' + esc(appName(a)) + '</b><div class="apath" title="' + esc(a.path || a.name) + '">' + esc(a.path || a.name) +
      '</div></div><button class="btn aremove" data-name="' + n + '" data-fk="r' + n + '" aria-label="移除 ' + esc(appName(a)) + '">移除</button></div>';
  });
  if (!shown.length) html = '<div class="empty">' + (apps.length ? '没有匹配的应用' : '还没有添加应用。点上面的按钮，从正在运行的程序里选，或者选一个 .exe 文件。') + '</div>';
  setHTML($('app-list'), html);
  const checked = apps.filter((a) => a.checked).length;
  setText('split-note', 'ⓘ 应用分流仅在「全局模式」下生效；「仅浏览器」模式下不起作用。' +
    (S.settings.splitOnly ? '现在：只有勾选的 ' + checked + ' 个应用走 VPN，其他应用直接上网。' : '现在：所有应用都走 VPN，下面的勾选暂不生效。') + '修改后自动生效。');
}

function editApps(edit) {
  appEdits.push(edit);
  renderSplit();
  if (!appsBusy) sendApps();
}

// Sends the waiting edits, one "setApps" at a time, each built on the list
// the client reported after the one before; after every answer the view
// shows the client's list again.
async function sendApps() {
  appsBusy = true;
  const gen = acctGen;
  while (appEdits.length && S && gen === acctGen) {
    appsSending = appEdits;
    appEdits = [];
    const list = applyEdits(S.settings.apps, appsSending);
    let ok = true;
    try { await call('setApps', { apps: list }); } catch (e) { ok = false; toast(e.message); }
    // Without a fresh state, what the client accepted is the best known list.
    if (!(await poll()) && ok && S) S.settings.apps = list;
    appsSending = [];
    if (view === 'split') renderSplit();
  }
  appsBusy = false;
}

function addApp(name, path) {
  if (shownApps().some((a) => sameName(a.name, name))) { toast('已经在列表里了'); return false; }
  editApps({ op: 'add', name, path });
  return true;
}

function renderPicker() {
  const q = $('picker-search').value.trim().toLowerCase();
  const rows = pickerRows.filter((p) => !q || String(p.name).toLowerCase().includes(q) || String(p.path).toLowerCase().includes(q));
  setHTML($('picker-list'), rows.length ? rows.map((p) => '<div class="arow">' + appMark(p.name) + '<div class="grow"><b>' + esc(p.name) +
    '</b><div class="apath" title="' + esc(p.path) + '">' + esc(p.path) + '</div></div><button class="btn padd" data-name="' + esc(p.name) +
    '" data-fk="' + esc(p.name) + '" aria-label="添加 ' + esc(p.name) + '">添加</button></div>').join('')
    : '<div class="empty">' + (pickerRows.length ? '没有匹配的程序。' : '没有可添加的程序') + '</div>');
}

async function runDiag() {
  const mine = ++diagSeq;
  $('diag-list').innerHTML = '<div class="empty">正在检测，大约需要 10 秒…</div>';
  setText('diag-sum', '');
  let r;
  try { r = await call('diagnose'); } catch (e) {
    if (mine === diagSeq) $('diag-list').innerHTML = '<div class="empty">' + esc('诊断没有完成：' + e.message) + '</div>';
    return;
  }
  if (mine !== diagSeq) return;
  lastReport = r.report || '';
  let sum = '检查完成：' + r.pass + ' 项正常';
  if (r.warn) sum += '，' + r.warn + ' 项需注意';
  if (r.fail) sum += '，' + r.fail + ' 项异常';
  setText('diag-sum', sum);
  const mark = { pass: '✓', warn: '!', fail: '✕', skip: '–' }, word = { pass: '正常', warn: '注意', fail: '异常', skip: '跳过' };
  $('diag-list').innerHTML = (r.items || []).map((it) => '<div class="drow"><span class="dmark ' + esc(it.status) + '" aria-hidden="true">' + (mark[it.status] || '') +
    '</span><div class="grow"><b>' + esc(it.name) + '</b><div class="muted small">' + esc(it.detail) + '</div></div><span>' + (word[it.status] || '') + '</span></div>').join('');
}

async function checkUpdate(quiet) {
  if (!quiet) setText('upd-text', '正在检查…');
  let u;
  try { u = await call('checkUpdate'); } catch (e) { if (!quiet) setText('upd-text', '检查没有完成：' + e.message); return; }
  if (u.error) { if (!quiet) setText('upd-text', u.error); return; }
  if (!u.has) { if (!quiet) setText('upd-text', '当前已是最新版本（v' + u.current + '）'); return; }
  setText('upd-text', '发现新版本 v' + u.version);
  if (quiet) return;
  setText('upd-title', '发现新版本 v' + u.version);
  $('upd-notes').textContent = u.notes || '';
  $('upd-notes').scrollTop = 0;
  $('btn-download').dataset.href = u.url || '';
  openModal('m-update', 'btn-download');
}

async function login() {
  if (loggingIn) return;
  loggingIn = true;
  const btn = $('btn-login');
  setText('l-err', '');
  btn.disabled = true;
  btn.textContent = '正在登录…';
  try {
    await call('login', { email: $('l-email').value, password: $('l-pass').value });
    $('l-pass').value = '';
    await poll();
  } catch (e) {
    setText('l-err', e.message);
  }
  loggingIn = false;
  btn.disabled = false;
  btn.textContent = '登录';
}

function wire() {
  for (const id of ACCOUNT_TEXTS) fresh[id] = $(id).innerHTML;
  const tb = $('titlebar');
  tb.addEventListener('mousedown', (e) => { if (e.button === 0 && !e.target.closest('button')) call('win.drag').catch(() => {}); });
  $('btn-min').onclick = () => call('win.min').catch(() => {});
  $('btn-close').onclick = () => call('win.hide').catch(() => {});
  document.addEventListener('click', (e) => {
    const t = e.target.closest('[data-go],[data-url],.close,.refresh');
    if (!t) return;
    if (t.dataset.go) go(t.dataset.go);
    if (t.dataset.url) call('open', { url: t.dataset.url }).catch(() => {});
    if (t.classList.contains('close')) closeModal(t.closest('.modal'));
    if (t.classList.contains('refresh')) { call('refreshIP').catch(() => {}); toast('正在刷新 IP…'); }
  });
  $('power').onclick = async () => {
    if (!S || lost) { toast('客户端没有响应，现在无法连接或断开，请稍后再试。'); return; }
    if (S.state === 'on' || S.state === 'connecting') {
      try { await call('disconnect'); } catch (e) { toast(e.message); }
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
  document.querySelectorAll('.switch[data-key]').forEach((sw) => sw.onclick = async () => {
    const v = !sw.classList.contains('on');
    setSwitch(sw, v);
    try { await call('setSetting', { key: sw.dataset.key, value: v }); } catch (e) { toast(e.message); setSwitch(sw, !v); }
    poll();
  });
  $('line-list').onclick = async (e) => {
    const row = e.target.closest('.lrow');
    if (!row) return;
    try { await call('selectNode', { name: row.dataset.node }); } catch (err) { return; }
    toast('已切换线路');
    poll();
  };
  // Up and down move between the rows; Enter or Space chooses one.
  $('line-list').onkeydown = (e) => {
    const rows = Array.from($('line-list').querySelectorAll('.lrow'));
    const i = rows.indexOf(document.activeElement);
    const to = e.key === 'ArrowDown' ? i + 1 : e.key === 'ArrowUp' ? i - 1 : -1;
    if (i < 0 || to < 0 || to >= rows.length) return;
    e.preventDefault();
    rows[to].focus();
  };
  $('line-search').oninput = renderLines;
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
    const b = e.target.closest('.acheck,.aremove');
    if (!b || !S) return;
    const name = b.dataset.name;
    if (b.classList.contains('aremove')) { editApps({ op: 'remove', name }); return; }
    const now = shownApps().find((a) => sameName(a.name, name));
    if (now) editApps({ op: 'check', name, checked: !now.checked });
  };
  $('btn-running').onclick = async () => {
    let list;
    try { list = await call('listProcesses'); } catch (e) { toast(e.message); return; }
    const have = shownApps();
    pickerRows = (list || []).filter((p) => !have.some((a) => sameName(a.name, p.name)));
    $('picker-search').value = '';
    renderPicker();
    openModal('m-picker', 'picker-search');
  };
  $('picker-search').oninput = renderPicker;
  $('picker-list').onclick = (e) => {
    const b = e.target.closest('.padd');
    if (!b) return;
    const p = pickerRows.find((r) => r.name === b.dataset.name);
    if (!p || !addApp(p.name, p.path)) return;
    pickerRows = pickerRows.filter((r) => r !== p);
    renderPicker();
    if (!$('m-picker').contains(document.activeElement)) $('btn-picker-done').focus();
  };
  $('btn-browse').onclick = async () => {
    let p;
    try { p = await call('browseExe'); } catch (e) { toast(e.message); return; }
    if (p) addApp(p.name, p.path);
  };
  $('btn-refresh').onclick = async () => {
    toast('正在刷新…');
    try { await call('refreshSub'); } catch (e) { toast(e.message); }
    loadAccount(true);
    poll();
  };
  $('btn-logout').onclick = async () => {
    loggingOut = true;
    try { await call('logout'); } catch (e) { loggingOut = false; toast(e.message); return; }
    leaveAccount(false);
    loggingOut = false;
  };
  $('btn-repair').onclick = async () => {
    if (!window.confirm('修复网络会先断开 VPN，然后恢复系统代理、防火墙和 DNS 设置。继续吗？')) return;
    let steps;
    try { steps = await call('repair'); } catch (e) { return; }
    toast('已完成：' + (steps || []).join('；'));
    poll();
  };
  $('btn-update').onclick = () => checkUpdate(false);
  $('btn-download').onclick = () => { call('open', { url: $('btn-download').dataset.href }).catch(() => {}); closeModal($('m-update')); };
  $('btn-rediag').onclick = () => runDiag();
  $('btn-copydiag').onclick = async () => { try { await call('copy', { text: lastReport }); } catch (e) { return; } toast('诊断报告已复制'); };
  $('btn-senddiag').onclick = async () => {
    try {
      const r = await call('sendDiag', { text: lastReport });
      toast(r && r.id ? '已发送给客服，报告编号 #' + r.id + '。请到 Telegram 客服 @' + SUPPORT + ' 告知这个编号。' : '已发送给客服。请到 Telegram 客服 @' + SUPPORT + ' 说明情况。');
    } catch (e) { toast('发送失败：' + e.message); }
  };
  $('btn-copytg').onclick = async () => { try { await call('copy', { text: '@' + SUPPORT }); } catch (e) { return; } toast('已复制 @' + SUPPORT); };
  $('btn-renew').addEventListener('click', () => closeModal($('m-expiry')));
  $('btn-snooze').onclick = async () => { try { await call('snoozeExpiry'); } catch (e) { return; } closeModal($('m-expiry')); poll(); };
  $('btn-login').onclick = login;
  // Enter in the e-mail field goes on to the password, or logs in when one is
  // there; Enter in the password field logs in. Not while an input method is
  // still composing.
  $('l-email').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    e.preventDefault();
    if ($('l-pass').value) login(); else $('l-pass').focus();
  });
  $('l-pass').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    e.preventDefault();
    login();
  });
}

if (typeof document !== 'undefined') {
  document.addEventListener('DOMContentLoaded', () => {
    wire();
    go('login');
    poll();
    setInterval(tick, 1000);
    setInterval(() => { if (view !== 'login') loadAccount(false); }, 300000);
    setTimeout(() => checkUpdate(true), 5000);
  });
}

if (typeof module !== 'undefined') {
  module.exports = { esc, fmtSpeed, fmtBytes, fmtTime, fmtDate, daysLeft, delayTxt, delayCls, markColor, kindOf, planInfo, todayLocal,
    regionOf, applyEdits };
}
