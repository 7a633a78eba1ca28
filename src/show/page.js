(function () {
  'use strict';
  document.querySelectorAll('[data-folds]').forEach(function (part) {
    var bar = document.createElement('div');
    bar.className = 'bar';
    [['open all', true], ['fold all', false]].forEach(function (b) {
      var button = document.createElement('button');
      button.type = 'button';
      button.textContent = b[0];
      button.addEventListener('click', function () {
        part.querySelectorAll('details').forEach(function (d) { d.open = b[1]; });
      });
      bar.appendChild(button);
    });
    var heading = part.querySelector('h2');
    if (heading && heading.parentNode === part) part.insertBefore(bar, heading.nextSibling);
    else part.insertBefore(bar, part.firstChild);
  });
})();
