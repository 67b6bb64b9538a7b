// The macOS layer: the shared page speaks of Windows and draws Windows window controls.
// On a Mac this rewrites the texts before anything reads them, moves the drawers so that
// Settings also opens over the onboarding screen, and adds the Mac shortcuts.
import { I18N } from './i18n.js';

export const PAVRIN_MACOS = /Mac/.test(navigator.platform || '');

if (PAVRIN_MACOS) adaptToMac();

function adaptToMac() {
  document.documentElement.classList.add('macos');

  const win = document.getElementById('app');
  for (const id of ['scrim', 'dSettings', 'dAccount']) {
    const el = document.getElementById(id);
    if (win && el) win.appendChild(el);
  }

  const MAC_TEXTS = {
    ru: {
      'svc.text':
        'Для TUN нужен сетевой компонент Pavrin. macOS один раз запросит пароль администратора при его установке.',
      'svc.update.text': 'Сетевой компонент нужно обновить. macOS запросит пароль администратора.',
      'set.notif': 'Уведомления macOS',
      'set.autostart': 'Запускать при входе в macOS',
      'set.version': 'Pavrin для macOS {v}',
      'err.service_cancelled': 'Установка отменена: разрешение администратора не получено.',
      'err.proxy': 'Не удалось изменить системный прокси macOS. Проверьте права на изменение сети.',
      'fail.proxy_code':
        'macOS не дала изменить сетевую настройку (код {code}). Проверьте права пользователя и сетевые фильтры',
      'warn.proxy_foreign':
        'Системный прокси указывает на другую программу ({p}). Браузеры используют её настройки.',
      'set.kill.hint':
        'Сохраняет TUN при сбое VPN-ядра. Не защищает после остановки системного компонента или перезагрузки.',
      'err.vpn_conflict':
        'Уже подключён другой VPN. Для TUN Pavrin сначала отключите его; режим системного прокси доступен отдельно.',
      'err.storage_keychain':
        'Не удалось сохранить подписку в Связке ключей. Разрешите Pavrin доступ к своему ключу и повторите.',
      'err.network_changed': 'Физическая сеть изменилась. Подключитесь заново.',
    },
    en: {
      'svc.text':
        'TUN requires the Pavrin network component. macOS asks for an administrator password once during installation.',
      'svc.update.text':
        'The network component needs updating. macOS asks for an administrator password.',
      'set.notif': 'macOS notifications',
      'set.autostart': 'Start at login',
      'set.version': 'Pavrin for macOS {v}',
      'err.service_cancelled': 'Installation cancelled: administrator permission was not granted.',
      'err.proxy':
        'Could not change the macOS system proxy. Check permission to change network settings.',
      'fail.proxy_code':
        'macOS refused to change the network setting (code {code}). Check user permissions and network filters',
      'warn.proxy_foreign':
        'The system proxy points to another app ({p}). Browsers follow its settings.',
      'set.kill.hint':
        'Keeps TUN active if the VPN core fails. Does not protect after the helper stops or the Mac restarts.',
      'err.vpn_conflict':
        'Another VPN is already connected. Disconnect it before using Pavrin TUN; system proxy mode is available separately.',
      'err.storage_keychain':
        'Could not save the subscription with Keychain. Allow Pavrin access to its key and retry.',
      'err.network_changed': 'The physical network changed. Reconnect to continue.',
    },
  };
  for (const l of ['ru', 'en']) {
    const table = I18N[l];
    for (const k of Object.keys(table)) table[k] = table[k].split('Windows').join('macOS');
    Object.assign(table, MAC_TEXTS[l]);
  }
}
