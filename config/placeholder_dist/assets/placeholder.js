// Shows the application version read through the native bridge, which proves the bridge works.
const bridge = window.__LIRVEX_IPC__;
const line = document.getElementById('version');
if (!bridge) {
  line.textContent = 'Browser preview';
} else {
  bridge.invoke('get_app_version', {}).then(
    (version) => { line.textContent = 'Version ' + version; },
    (error) => { line.textContent = String(error); },
  );
}
