// A scripted stand-in for the shell's bridge, injected before the page's scripts. It answers
// commands from a script (or like the native side for get_state and set_settings), records
// every call in order, and lets a test play events.
(function () {
  const cfg = window.__bridgeConfig || {};
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  let snapshot = clone(cfg.snapshot) || null;
  const answers = Object.assign({}, cfg.answers || {});
  const held = {};
  const listeners = {};
  const sent = [];
  const log = [];

  function answer(cmd, args) {
    const a = answers[cmd];
    if (a && a.hold) {
      return new Promise((resolve, reject) =>
        (held[cmd] = held[cmd] || []).push({ resolve, reject }),
      );
    }
    if (a && 'error' in a) return Promise.reject(a.error);
    if (a && 'value' in a) return Promise.resolve(clone(a.value));
    if (cmd === 'get_state') return Promise.resolve(clone(snapshot));
    if (cmd === 'set_settings') {
      Object.assign(snapshot.settings, clone(args.patch));
      return Promise.resolve(clone(snapshot));
    }
    return Promise.resolve(null);
  }

  function call(name, args, result) {
    sent.push({ cmd: name, args: clone(args) });
    log.push(name);
    return result;
  }

  const currentWindow = {
    minimize: () => call('window.minimize', null, Promise.resolve()),
    toggleMaximize: () => call('window.toggleMaximize', null, Promise.resolve()),
    isVisible: () => call('window.isVisible', null, Promise.resolve(cfg.visible !== false)),
  };
  window.__PAVRIN__ = {
    core: {
      invoke(cmd, args) {
        sent.push({ cmd, args: clone(args) });
        log.push('invoke:' + cmd);
        return answer(cmd, args);
      },
    },
    event: {
      listen(event, handler) {
        log.push('listen:' + event);
        (listeners[event] = listeners[event] || []).push(handler);
        return Promise.resolve(() => {
          listeners[event] = listeners[event].filter((h) => h !== handler);
        });
      },
    },
    window: { getCurrentWindow: () => currentWindow },
    opener: {
      openUrl: (url) => call('opener.openUrl', { url }, Promise.resolve()),
    },
    clipboard: {
      readText: () => call('clipboard.readText', null, Promise.resolve(window.__bridge.clipboard)),
      writeText: (text) => {
        window.__bridge.clipboard = text;
        return call('clipboard.writeText', { text }, Promise.resolve());
      },
    },
  };

  window.__bridge = {
    sent,
    log,
    clipboard: '',
    emit(event, payload) {
      for (const h of (listeners[event] || []).slice()) h({ event, payload: clone(payload) });
    },
    // Replaces the native state and publishes it, as every native change does.
    push(s) {
      snapshot = clone(s);
      this.emit('state', s);
    },
    setAnswer(cmd, spec) {
      answers[cmd] = spec;
    },
    resolve(cmd, value) {
      held[cmd].shift().resolve(clone(value));
    },
    reject(cmd, error) {
      held[cmd].shift().reject(error);
    },
    listenerCount(event) {
      return (listeners[event] || []).length;
    },
    heldCount(cmd) {
      return (held[cmd] || []).length;
    },
    commands(name) {
      return sent.filter((s) => !name || s.cmd === name);
    },
  };
})();
