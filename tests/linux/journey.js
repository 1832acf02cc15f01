// A whole visit of the page in the Linux client's window, as a user makes
// it, through the real bridge: the title bar pressed (the test moves the
// window meanwhile), log in, connect in browser mode, switch node,
// disconnect, a navigation to another document (which must be refused) and
// the close button. Each step is told to the test as a page call
// "test.step:<what>", which zelkor-dev prints.
(function () {
  if (window.top !== window) return;
  const step = (what) => window.hkcall(0, 'test.step:' + what, '{}');
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  async function until(what, fn, ms = 30000) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      try { if (fn()) return; } catch (e) { /* not there yet */ }
      await sleep(100);
    }
    step('timeout ' + what);
    throw new Error(what);
  }
  const rowOf = (name) => Array.from(document.querySelectorAll('#line-list .lrow')).find((r) => r.dataset.node === name);

  async function journey() {
    await until('login view', () => document.body.dataset.v === 'login' && $('l-email'));
    await sleep(500);
    step('ready');
    // The test presses the title bar and moves the mouse: the page asks for
    // the window move ("win.drag") on that press, as it always does.
    await new Promise((resolve) => $('titlebar').addEventListener('mousedown', resolve, { once: true }));
    step('pressed');
    await sleep(2500);

    $('l-email').value = 'user@example.com';
    $('l-pass').value = 'correct horse';
    $('btn-login').click();
    await until('home view', () => document.body.dataset.v === 'home' && $('h-email').textContent === 'user@example.com');
    step('logged-in');
    await sleep(700);

    $('power').click();
    await until('connected', () => document.body.classList.contains('connected'));
    // The node the automatic group uses shows once the client has asked the
    // core (right after connecting, then once a second).
    await until('the node in use', () => $('ln').textContent !== '自动选择', 5000);
    await sleep(700);
    step('connected ' + $('ln').textContent);
    await sleep(700);

    document.querySelector('.nav-item[data-go="lines"]').click();
    await until('node list', () => rowOf('日本 02'));
    rowOf('日本 02').click();
    await until('node chosen', () => rowOf('日本 02').classList.contains('sel') && $('ln').textContent === '日本 02');
    await sleep(500);
    step('node ' + $('ln').textContent);
    await sleep(700);

    document.querySelector('.nav-item[data-go="home"]').click();
    $('power').click();
    await until('disconnected', () => !document.body.classList.contains('connected') && $('st-text').textContent === '未连接');
    step('disconnected');

    // No document but ours: this navigation is refused, so this script
    // (which would not survive a new document) goes on. (Not a port that
    // WebKit blocks by itself, such as 9: the host's refusal is what counts.)
    try { window.location.href = 'http://127.0.0.1:18080/another-page'; } catch (e) { /* refused outright */ }
    await sleep(1500);
    step('still-ours ' + document.body.dataset.v);

    $('btn-close').click();
    step('closed');
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', journey);
  else journey();
})();
