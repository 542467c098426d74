'use strict';

// Shows the program's status once a second.
function show(id, text) {
  document.getElementById(id).textContent = text || '–';
}

async function pollStatus() {
  try {
    const s = await invoke('get_status', {});
    const pill = document.getElementById('status-pill');
    pill.textContent = s.status || 'Čekám na zařízení';
    pill.classList.toggle('on', (s.status || '').startsWith('Ovl'));
    show('status-profile', s.profile);
    show('status-foreground', s.foreground);
    show('status-brightness', s.brightness + ' %');
  } catch (e) {
    document.getElementById('status-pill').textContent = 'Chyba spojení';
  }
}

pollStatus();
setInterval(pollStatus, 1000);
