// The page's pure helpers, loaded from the same script file the page uses.
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('../../client/ui/app.js');

test('speeds', () => {
  const cases = [[0, '0 KB/s'], [undefined, '0 KB/s'], [1536, '1.5 KB/s'], [10239, '10.0 KB/s'], [20480, '20 KB/s'],
    [1048575, '1024 KB/s'], [3145728, '3.0 MB/s']];
  for (const [v, want] of cases) assert.equal(h.fmtSpeed(v), want, String(v));
});

test('byte counts', () => {
  const cases = [[undefined, '—'], [null, '—'], [0, '0 B'], [1023, '1023 B'], [1500, '1 KB'], [1610612736, '1.50 GB'],
    [5 * 1024 ** 4, '5.00 TB'], [3 * 1024 ** 5, '3072.00 TB']];
  for (const [v, want] of cases) assert.equal(h.fmtBytes(v), want, String(v));
});

test('timer, dates and delays', () => {
  assert.equal(h.fmtTime(0), '00:00:00');
  assert.equal(h.fmtTime(3723), '01:02:03');
  assert.equal(h.fmtTime(360000), '100:00:00');
  assert.equal(h.fmtDate('not a date'), '—');
  assert.equal(h.fmtDate(null), '—');
  assert.match(h.fmtDate('2027-06-30T12:00:00Z'), /^2027-06-30$/);
  assert.equal(h.daysLeft('2027-01-03T00:00:00Z', Date.parse('2027-01-01T12:00:00Z')), 2);
  assert.equal(h.daysLeft('2027-01-01T00:00:00Z', Date.parse('2027-01-02T00:00:00Z')), -1);
  const delays = [[-1, '超时', 'bad'], [0, '—', 'green'], [400, '400ms', 'green'], [401, '401ms', 'amber']];
  for (const [ms, txt, cls] of delays) {
    assert.equal(h.delayTxt(ms), txt);
    assert.equal(h.delayCls(ms), cls);
  }
});

test('escaping', () => {
  assert.equal(h.esc(`<script>"x"&'y'</script>`), '&#60;script&#62;&#34;x&#34;&#38;&#39;y&#39;&#60;/script&#62;');
  assert.equal(h.esc(null), '');
  assert.equal(h.esc(undefined), '');
  assert.equal(h.esc(5), '5');
  assert.equal(h.kindOf('vless'), '抗干扰强 · TCP');
  assert.equal(h.kindOf('hysteria2'), '弱网更稳 · UDP');
  assert.equal(h.kindOf('<ss>'), '&#60;SS&#62;');
});

test('program mark colour hash', () => {
  // h = 97 for "a": 97 mod 8 = 1.
  assert.equal(h.markColor('a'), '#e8a317');
  // "ab": 97 * 31 + 98 = 3105, mod 8 = 1.
  assert.equal(h.markColor('ab'), '#e8a317');
  // Long names wrap modulo 2^32 and stay stable.
  const name = 'SomeVeryLongProgramName.exe'.repeat(20);
  assert.equal(h.markColor(name), h.markColor(name));
  assert.ok(['#2aa3e0', '#e8a317', '#1f8fd6', '#2bb24c', '#2a475e', '#8a5cf6', '#e5484d', '#0ea5a4'].includes(h.markColor(name)));
});

test('plan states', () => {
  const now = Date.parse('2027-01-10T00:00:00Z');
  const plan = (p) => ({ email: 'a@b.c', plan: Object.assign({ status: 'ACTIVE', active: true, trafficUsed: 0, trafficLimit: 0 }, p) });
  const cases = [
    ['no record', null, '未开通', false],
    ['status NONE', plan({ status: 'NONE' }), '未开通', false],
    ['in use', plan({ expireAt: '2027-03-01T00:00:00Z' }), '使用中', true],
    ['expiring soon', plan({ expireAt: '2027-01-12T00:00:00Z' }), '即将到期', true],
    ['past but still active', plan({ expireAt: '2027-01-01T00:00:00Z' }), '即将到期', true],
    ['inactive with days left', plan({ active: false, expireAt: '2027-03-01T00:00:00Z' }), '已停用', true],
    ['inactive and past', plan({ active: false, expireAt: '2027-01-01T00:00:00Z' }), '已到期', true],
  ];
  for (const [name, me, badge, has] of cases) {
    const p = h.planInfo(me, now);
    assert.equal(p.badge[0], badge, name);
    assert.equal(p.has, has, name);
  }
  const unlimited = h.planInfo(plan({ expireAt: '2027-03-01T00:00:00Z', trafficUsed: 1500 }), now);
  assert.equal(unlimited.traffic, '1 KB / 不限');
  assert.equal(unlimited.bar, 0);
  const full = h.planInfo(plan({ expireAt: '2027-03-01T00:00:00Z', trafficUsed: 300, trafficLimit: 200 }), now);
  assert.equal(full.bar, 100);
  assert.equal(h.planInfo(null, now).traffic, '—');
});

test('region of a node name', () => {
  const cases = [['香港 01 | IPLC', 'HK'], ['中国香港 02', 'HK'], ['日本 东京', 'JP'], ['Japan 3', 'JP'], ['HK01', 'HK'], ['hk 01', ''],
    ['🇺🇸 Los Angeles', 'US'], ['🇧🇷 São Paulo', 'BR'], ['UK London', 'GB'], ['Ukraine', ''], ['Jerusalem', ''], ['USA-2', 'US'],
    ['美国 via 香港', 'US'], ['香港 CN2 GIA', 'HK'], ['CN2 GIA', ''], ['大陆中转', 'CN'], ['澳大利亚 悉尼', 'AU'], ['prime', ''], ['', '']];
  for (const [name, want] of cases) assert.equal(h.regionOf(name), want, name);
});

test('split edits build on each other', () => {
  const list = [{ name: 'a.exe', path: 'A', checked: true }, { name: 'B.exe', path: 'B', checked: true }];
  const edits = [{ op: 'add', name: 'c.exe', path: 'C' }, { op: 'add', name: 'A.EXE', path: 'X' }, { op: 'check', name: 'b.exe', checked: false },
    { op: 'remove', name: 'a.exe' }, { op: 'check', name: 'gone.exe', checked: true }];
  assert.deepEqual(h.applyEdits(list, edits), [{ name: 'B.exe', path: 'B', checked: false }, { name: 'c.exe', path: 'C', checked: true }]);
  assert.equal(list[1].checked, true, 'the given list is left as it was');
  assert.deepEqual(h.applyEdits(null, [{ op: 'add', name: 'd.exe', path: '' }]), [{ name: 'd.exe', path: '', checked: true }]);
});
