(function () {
  'use strict';
  var block = document.getElementById('quillor-data');
  if (!block) return;
  var data = JSON.parse(block.textContent);

  // A text shown as the page writes it: control characters as escapes, marked.
  function isControl(c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }
  function escape(c) {
    if (c === 0) return '\\0';
    if (c === 9) return '\\t';
    if (c === 10) return '\\n';
    if (c === 13) return '\\r';
    var h = c.toString(16).toUpperCase();
    return '\\x' + (h.length < 2 ? '0' + h : h);
  }
  function show(el, text) {
    el.textContent = '';
    var run = '';
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (!isControl(c)) { run += text.charAt(i); continue; }
      if (run) { el.appendChild(document.createTextNode(run)); run = ''; }
      var span = document.createElement('span');
      span.className = 'ctl';
      span.textContent = escape(c);
      el.appendChild(span);
    }
    if (run) el.appendChild(document.createTextNode(run));
  }
  function plain(text) {
    var out = '';
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      out += isControl(c) ? escape(c) : text.charAt(i);
    }
    return out;
  }

  // ---- The state after each step.
  var panel = document.getElementById('state');
  var cells = {};
  panel.querySelectorAll('[data-k]').forEach(function (el) { cells[el.getAttribute('data-k')] = el; });
  var byId = data.keys.map(function (k) { return cells[k] || null; });
  var last = data.steps.length - 1;
  var title = document.getElementById('state-title');
  var input = document.getElementById('step-input');
  var current = null;

  function apply(values, diff) {
    for (var i = 0; i + 1 < diff.length; i += 2) values[diff[i]] = diff[i + 1];
  }
  function stateAfter(n) {
    var values = data.keys.map(function () { return null; });
    apply(values, data.before);
    for (var i = 0; i <= n; i++) apply(values, data.steps[i]);
    return values;
  }
  function select(n, scroll) {
    if (last < 0) return;
    n = Math.max(0, Math.min(last, n | 0));
    var values = stateAfter(n);
    var changed = {};
    var diff = data.steps[n];
    for (var i = 0; i < diff.length; i += 2) changed[diff[i]] = true;
    byId.forEach(function (el, id) {
      if (!el) return;
      if (el.tagName === 'TR') {
        el.classList.toggle('absent', values[id] === null);
      } else {
        show(el, values[id] === null ? '' : values[id]);
      }
      el.classList.toggle('chg', changed[id] === true);
    });
    if (current !== null) {
      var old = document.getElementById('step=' + current);
      if (old) old.classList.remove('cur');
    }
    var step = document.getElementById('step=' + n);
    if (step) {
      step.classList.add('cur');
      var what = step.querySelector('.what');
      title.textContent = 'State after step ' + n + ' ';
      if (what) {
        var w = document.createElement('span');
        w.className = 'what';
        w.textContent = '';
        what.childNodes.forEach(function (node) { w.appendChild(node.cloneNode(true)); });
        title.appendChild(w);
      }
      if (scroll) step.scrollIntoView({block: 'nearest'});
    }
    if (input) input.value = String(n);
    panel.setAttribute('data-step', String(n));
    current = n;
  }
  function go(n) {
    n = Math.max(0, Math.min(last, n));
    try { history.replaceState(null, '', '#step=' + n); } catch (e) { /* a page without history */ }
    select(n, true);
  }
  function fromAddress() {
    var m = /^#step=(\d+)$/.exec(location.hash);
    if (m) select(parseInt(m[1], 10), true);
    return m !== null;
  }

  var stepper = document.getElementById('stepper');
  if (stepper && last >= 0) {
    stepper.hidden = false;
    stepper.querySelectorAll('button[data-go]').forEach(function (b) {
      b.addEventListener('click', function () {
        var to = b.getAttribute('data-go');
        if (to === 'first') go(0);
        else if (to === 'last') go(last);
        else go((current === null ? last : current) + (to === 'next' ? 1 : -1));
      });
    });
    input.max = String(last);
    input.addEventListener('change', function () { go(parseInt(input.value, 10) || 0); });
    document.addEventListener('keydown', function (e) {
      var t = e.target && e.target.tagName;
      if (t === 'INPUT' || t === 'SELECT' || t === 'TEXTAREA' || e.altKey || e.ctrlKey || e.metaKey) return;
      if (e.key === 'ArrowLeft' || e.key === 'k') { go((current === null ? last : current) - 1); e.preventDefault(); }
      if (e.key === 'ArrowRight' || e.key === 'j') { go((current === null ? last : current) + 1); e.preventDefault(); }
    });
    document.querySelectorAll('.step .head').forEach(function (head) {
      head.addEventListener('click', function (e) {
        if (e.target.closest('a')) return;
        go(parseInt(head.parentNode.getAttribute('data-step'), 10));
      });
    });
  }
  window.addEventListener('hashchange', fromAddress);
  if (!fromAddress()) select(last, false);

  // ---- The filter of the calls by module and entry.
  var filter = document.getElementById('filter');
  if (filter) {
    var party = document.getElementById('filter-party');
    var entry = document.getElementById('filter-entry');
    function fill(box, names) {
      names.forEach(function (name, i) {
        var option = document.createElement('option');
        option.value = String(i);
        option.textContent = plain(name);
        box.appendChild(option);
      });
    }
    fill(party, data.parties);
    fill(entry, data.entries);
    var count = document.getElementById('filter-count');
    function run() {
      var m = party.value, e = entry.value, any = m === '' && e === '';
      var hits = 0;
      document.querySelectorAll('.step').forEach(function (step) {
        var found = 0;
        step.querySelectorAll('.call').forEach(function (call) {
          var ok = any || ((m === '' || call.getAttribute('data-f') === m || call.getAttribute('data-t') === m) &&
                           (e === '' || call.getAttribute('data-e') === e));
          var line = call.querySelector('.ln');
          if (line) line.classList.toggle('miss', !ok);
          if (!ok || any) return;
          found++;
          for (var d = call.parentNode.closest('details'); d && step.contains(d); d = d.parentNode.closest('details')) d.open = true;
        });
        step.classList.toggle('hide', !any && found === 0);
        hits += found;
      });
      count.textContent = any ? '' : hits + (hits === 1 ? ' call' : ' calls');
    }
    party.addEventListener('change', run);
    entry.addEventListener('change', run);
    filter.hidden = false;
  }
})();
