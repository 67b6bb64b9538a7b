// Every text of the page, in Russian and English. Both maps hold the same keys in the same
// order; Russian is the fallback for a key missing in English. {name} is a placeholder
// that `t` fills; ".1", ".2", ".5" are the plural forms that `plural` picks.
export const SUB_EXAMPLE = 'https://sub.pavrin.net/s/Ab12Cd34Ef56';

export const I18N = {
  ru: {
    'ping.method':
      'Медиана HTTPS-запросов через прогретое VPN-соединение. Не ICMP и не время подключения.',
    'ping.failure_hint':
      'Проверка HTTPS через VPN не удалась. Это не доказывает, что сервер выключен; возможна блокировка UDP/QUIC или контрольного сайта.',
    'ping.refresh': 'Проверить задержку',
    'ping.fail': 'нет ответа',
    'ping.unstable': 'Отвечает через раз',

    'tb.days': '{n} дн.',
    'tb.lastday': '< 1 дн.',
    'tb.account': 'Аккаунт',
    'tb.settings': 'Настройки',
    'tb.min': 'Свернуть',
    'tb.max': 'Развернуть',
    'tb.close': 'Закрыть',

    'st.off': 'Не защищено',
    'st.connecting': 'Подключение…',
    'st.on': 'Защищено',
    'st.unprotected': 'Не защищено',
    'st.error': 'Нет подключения',
    'st.blocked': 'Интернет заблокирован',
    'st.blocked.meta': 'Kill switch: трафик мимо VPN не проходит',
    'st.off.meta': 'IP {ip} · провайдер видит ваш трафик',
    'st.off.meta.noip': 'Провайдер видит ваш трафик',
    'st.connecting.meta': '{server} · {proto} · проверяем соединение',
    'st.on.meta': 'IP {ip} · {proto}',
    'st.on.meta.noip': 'Определяем новый IP… · {proto}',
    'st.home.unknown': 'Ваше соединение',

    'warn.blocked': 'Интернет вернётся, когда Pavrin подключится.',
    'warn.unblock': 'Снять блокировку',
    'warn.proxy_busy':
      'Системный прокси занят другой программой (адрес: {p}). Браузеры идут мимо Pavrin.',
    'warn.reclaim': 'Вернуть',
    'warn.proxy_not_set':
      'Не удалось включить системный прокси. Перезапустите Pavrin от имени администратора или проверьте антивирус.',
    'warn.retry': 'Повторить',
    'warn.server_down':
      'Сервер недоступен. Возможно, в сети действуют ограничения: попробуйте «{lte}» или «{tab}».',
    'warn.proxy_foreign':
      'Системный прокси Windows указывает на другую программу ({p}). Браузеры и часть приложений идут через неё, а не через Pavrin.',
    'warn.proxy_off': 'Выключить прокси',

    'cta.connect': 'Подключить',
    'cta.connect.to': 'Подключить · {name}',
    'cta.disconnect': 'Отключить',
    'cta.cancel': 'Отменить',
    'cta.retry': 'Подключить снова',

    'tile.time': 'Время',
    'tile.down': 'Загрузка',
    'tile.up': 'Отдача',
    'tile.server': 'Сервер',
    'tile.proto': 'Протокол',
    'tile.ping': 'Задержка',
    'tile.mode': 'Режим',
    'tile.ru': 'Сайты РФ',

    'val.auto': 'Авто',
    'val.proxy': 'Прокси',
    'val.tun': 'TUN',
    'val.direct': 'Напрямую',

    'search.ph': 'Страна или сервер',

    'tab.all': 'Все',
    'tab.fav': 'Избранное',
    'tab.lte': 'Для LTE',

    'sec.countries': 'Страны · {n}',
    'sec.fav': 'Избранное',
    'sec.lte': 'Мобильный интернет',

    'fast.title': 'Самый быстрый',
    'fast.sub': 'Сейчас это {name}',
    'fast.sub.unknown': 'Выберем по задержке',

    'loc.servers': '{n} {srv} · {protos}',
    'loc.connecting': 'Подключение…',
    'loc.connected': 'Подключено · {name}',

    'lte.name': 'Анти-глушилки',
    'lte.sub': 'Для сетей с ограничениями',
    'lte.note':
      'Серверы для мобильного интернета с белыми списками и глушилками. Подключайтесь к ним, когда обычные страны не открываются.',

    'fav.add': 'Добавить в избранное',
    'fav.remove': 'Убрать из избранного',

    servers: 'Серверы',

    'empty.fav': 'Отметьте страны звёздочкой — они появятся здесь.',
    'empty.search': 'По запросу «{q}» ничего не нашлось.',

    ms: '{n} мс',

    'map.off': 'VPN выключен',
    'map.off.hint': 'выберите страну',
    'map.blocked': 'Интернет заблокирован',
    'map.blocked.hint': 'kill switch',
    'map.connecting': 'подключение',
    'map.you': 'Вы',

    'foot.ru': 'Сайты РФ напрямую',
    'foot.proxy': 'Системный прокси',
    'foot.tun': 'Режим TUN',
    'foot.kill': 'Kill switch',

    'zoom.in': 'Приблизить',
    'zoom.out': 'Отдалить',
    'zoom.fit': 'Показать маршрут',

    'set.title': 'Настройки',
    'set.conn': 'Подключение',
    'set.mode': 'Режим',
    'set.mode.proxy': 'Системный прокси',
    'set.mode.proxy.hint': 'Браузеры и большинство программ',
    'set.mode.tun': 'TUN',
    'set.mode.tun.hint': 'Весь трафик устройства через службу Pavrin',
    'set.kill': 'Kill switch',
    'set.kill.hint': 'Блокирует интернет, если VPN-соединение оборвётся.',
    'set.kill.hint.off': 'Работает только в режиме TUN.',
    'set.failover': 'Переключать сервер при сбое',
    'set.failover.hint': 'Если сервер перестанет отвечать, Pavrin подключится к другому.',
    'set.notif': 'Уведомления Windows',
    'set.notif.hint': 'О подключении, отключении и окончании подписки.',
    'set.discord': 'Статус в Discord',
    'set.discord.hint': 'Показывать в профиле, что VPN включён.',
    'set.updates': 'Обновления',
    'set.autoconnect': 'Подключаться при запуске',
    'set.autoconnect.hint': 'К последнему серверу.',
    'set.app': 'Приложение',
    'set.autostart': 'Запускать вместе с Windows',
    'set.tray': 'Сворачивать в трей при закрытии',
    'set.lang': 'Язык',
    'set.diag': 'Диагностика',
    'set.ports': 'Локальный прокси: SOCKS5 127.0.0.1:{socks} · HTTP 127.0.0.1:{http}',
    'set.copylog': 'Скопировать журнал',
    'set.version': 'Pavrin для Windows {v}',

    'svc.title': 'Нужна служба Pavrin',
    'svc.text':
      'Для TUN нужна служба Pavrin. Windows один раз запросит разрешение администратора при её установке.',
    'svc.install': 'Установить службу',
    'svc.update.title': 'Обновите службу Pavrin',
    'svc.update.text': 'Службу Pavrin нужно обновить. Windows запросит разрешение администратора.',
    'svc.update': 'Обновить службу',
    'svc.installing': 'Устанавливаем…',
    'svc.later': 'Позже',

    'upd.version': 'Версия {v}',
    'upd.latest': 'Установлена последняя версия',
    'upd.available': 'Доступна версия {v}',
    'upd.checking': 'Проверяем обновления…',
    'upd.failed': 'Не удалось проверить обновления',
    'upd.failed.reason': 'Не удалось проверить обновления: {reason}',
    'upd.check': 'Проверить',
    'upd.install': 'Установить',
    'upd.pill': 'Обновить до {v}',
    'upd.progress': 'Загрузка {p}%',
    'upd.installing': 'Устанавливаем…',
    'upd.error': 'Не удалось установить обновление. Попробуйте позже.',
    'upd.h': 'Каждый час',
    'upd.nh': 'Каждые {n} ч',

    'acc.title': 'Аккаунт',
    'acc.active': 'Активна',
    'acc.expired': 'Истекла',
    'acc.days': '{srv} осталось',
    'acc.lastday': 'дня осталось',
    'acc.until': 'до {date}',
    'acc.nolimit': 'Бессрочная подписка',
    'acc.traffic': 'Трафик',
    'acc.unlimited': 'Без ограничений',
    'acc.of': 'из {total}',
    'acc.update': 'Обновлено',
    'acc.link': 'Ссылка подписки',
    'acc.copy': 'Скопировать ссылку',
    'acc.refresh': 'Обновить подписку',
    'acc.device': 'Это устройство',
    'acc.device.hint': 'Устройство занимает одно место в лимите подписки.',
    'acc.cabinet': 'Личный кабинет',
    'acc.support': 'Поддержка',
    'acc.logout': 'Удалить подписку',
    'acc.logout.confirm': 'Нажмите ещё раз, чтобы удалить',

    'onb.hero': 'Интернет <span class="gt">без границ</span>',
    'onb.hero.sub': 'Быстрые серверы в десятках стран и обход блокировок в одно нажатие.',
    'onb.title': 'Добавьте подписку',
    'onb.text': 'Вставьте ссылку подписки — Pavrin загрузит серверы и выберет самый быстрый.',
    'onb.paste': 'Вставить ссылку из буфера',
    'onb.add': 'Добавить',
    'onb.ph': SUB_EXAMPLE,
    'onb.device': 'Это устройство займёт одно место в лимите подписки.',
    'onb.where': 'Где взять ссылку',
    'onb.bot': 'Telegram-бот',
    'onb.bot.sub': 'Ссылка в меню бота',
    'onb.site': 'Личный кабинет',
    'onb.site.sub': 'Ссылка на главной странице',
    'onb.nosub': 'Ещё нет подписки?',
    'onb.plans': 'Тарифы от 149 ₽ в месяц',
    'onb.checking': 'Проверяем подписку',
    'onb.step.fetch': 'Загружаем подписку',
    'onb.step.servers': 'Читаем список серверов',
    'onb.step.ping': 'Измеряем задержку',
    'onb.limit.title': 'Достигнут лимит устройств',
    'onb.limit.text':
      'На подписке уже максимум устройств. Удалите лишнее в личном кабинете или добавьте место за 99 ₽ в месяц.',
    'onb.retry': 'Попробовать снова',

    'err.empty_input': 'Вставьте ссылку подписки. Она есть в личном кабинете и в Telegram-боте.',
    'err.invalid_url': 'Это не похоже на ссылку подписки. Она выглядит так: ' + SUB_EXAMPLE,
    'err.clipboard_empty':
      'В буфере обмена нет ссылки подписки. Скопируйте её в личном кабинете или в боте.',
    'err.network':
      'Не удалось связаться с сервером подписки. Проверьте интернет и попробуйте ещё раз.',
    'err.http404': 'Подписка не найдена. Проверьте, что ссылка скопирована целиком.',
    'err.http': 'Сервер подписки ответил ошибкой ({code}). Попробуйте позже.',
    'err.device_limit': 'Достигнут лимит устройств. Удалите лишнее устройство в личном кабинете.',
    'err.empty':
      'В подписке нет серверов. Возможно, она закончилась — проверьте в личном кабинете.',
    'err.parse': 'Не удалось прочитать подписку. Напишите в поддержку.',
    'err.no_server': 'В этой стране нет доступных серверов.',
    'err.no_subscription': 'Сначала добавьте подписку.',
    'err.server_stopped': 'Сервер перестал отвечать.',
    'err.server_unreachable':
      'Сервер недоступен. Возможно, в сети действуют ограничения: попробуйте «{lte}» или «{tab}».',
    'err.server_unreachable.proxy':
      'Сервер недоступен, поэтому системный прокси не включался. Возможно, в сети действуют ограничения: попробуйте «{lte}» или «{tab}».',
    'err.core':
      'Не удалось запустить VPN-ядро. Скопируйте журнал в настройках и отправьте в поддержку.',
    'err.core_crashed': 'VPN-ядро неожиданно остановилось. Подключитесь снова.',
    'err.service_missing':
      'Служба Pavrin не установлена. Установите её в настройках, в разделе «Режим».',
    'err.service_outdated':
      'Для правил приложений обновите службу Pavrin в настройках режима TUN и подключитесь заново.',
    'err.service_cancelled': 'Установка отменена: Windows не получила разрешение администратора.',
    'err.service_install': 'Не удалось установить службу Pavrin.',
    'err.service_install.reason': 'Не удалось установить службу Pavrin: {reason}',
    'err.service_busy': 'Служба Pavrin не отвечает. Попробуйте ещё раз.',
    'err.tun': 'Не удалось включить режим TUN.',
    'err.killswitch_active':
      'VPN отключился, пока Pavrin был закрыт, и kill switch закрыл интернет.',
    'err.proxy': 'Не удалось включить системный прокси Windows.',

    'toast.proxy_ok': 'Готово: системный прокси снова идёт через Pavrin',
    'toast.proxy_off':
      'Прокси отключён. Программы, которые берут его только при запуске (например, Claude), перезапустите',
    'toast.connected': 'Подключено: {name}',
    'toast.disconnected': 'VPN отключён',
    'toast.sub_added': 'Подписка добавлена · {n} {srv}',
    'toast.sub_updated': 'Подписка обновлена',
    'toast.copied': 'Скопировано',
    'toast.log_copied': 'Журнал скопирован',
    'toast.svc_installed': 'Служба установлена, режим TUN включён',

    'fail.proxy': 'Не получилось: {why}.',
    'fail.proxy_off': 'Не получилось выключить прокси: {why}.',
    'fail.proxy_busy': 'прокси снова занят другой программой (адрес: {p})',
    'fail.proxy_code':
      'Windows не дала изменить настройку (код ошибки {code}). Перезапустите Pavrin от имени администратора или проверьте антивирус',
    'fail.proxy_reverted':
      'настройка записалась, но сразу сбросилась. Обычно так делает антивирус: добавьте Pavrin в исключения или отключите в нём защиту настроек прокси',

    'srv.1': 'сервер',
    'srv.2': 'сервера',
    'srv.5': 'серверов',

    'day.1': 'день',
    'day.2': 'дня',
    'day.5': 'дней',

    'ago.now': 'только что',
    'ago.min': '{n} мин назад',
    'ago.h': '{n} ч назад',

    'unit.b': 'Б',
    'unit.kb': 'КБ',
    'unit.mb': 'МБ',
    'unit.gb': 'ГБ',
    'unit.tb': 'ТБ',
    'unit.s': '/с',
  },

  en: {
    'ping.method':
      'Median HTTPS latency over a warmed VPN connection. Not ICMP or connection setup time.',
    'ping.failure_hint':
      'HTTPS through VPN did not succeed. The server may still be online; UDP/QUIC or the probe site may be blocked.',
    'ping.refresh': 'Check latency',
    'ping.fail': 'no response',
    'ping.unstable': 'Answers only some of the time',

    'tb.days': '{n} d',
    'tb.lastday': '< 1 d',
    'tb.account': 'Account',
    'tb.settings': 'Settings',
    'tb.min': 'Minimize',
    'tb.max': 'Maximize',
    'tb.close': 'Close',

    'st.off': 'Not protected',
    'st.connecting': 'Connecting…',
    'st.on': 'Protected',
    'st.unprotected': 'Not protected',
    'st.error': 'Not connected',
    'st.blocked': 'Internet blocked',
    'st.blocked.meta': 'Kill switch: no traffic bypasses the VPN',
    'st.off.meta': 'IP {ip} · your provider sees your traffic',
    'st.off.meta.noip': 'Your provider sees your traffic',
    'st.connecting.meta': '{server} · {proto} · checking the connection',
    'st.on.meta': 'IP {ip} · {proto}',
    'st.on.meta.noip': 'Detecting your new IP… · {proto}',
    'st.home.unknown': 'Your connection',

    'warn.blocked': 'The internet comes back once Pavrin connects.',
    'warn.unblock': 'Remove block',
    'warn.proxy_busy':
      'The system proxy is taken by another program (address: {p}). Browsers bypass Pavrin.',
    'warn.reclaim': 'Take back',
    'warn.proxy_not_set':
      'Couldn’t turn on the system proxy. Restart Pavrin as administrator or check your antivirus.',
    'warn.retry': 'Try again',
    'warn.server_down':
      'The server is unreachable. Your network may be restricted: try “{lte}” or “{tab}”.',
    'warn.proxy_foreign':
      'The Windows system proxy points to another program ({p}). Browsers and some apps go through it instead of Pavrin.',
    'warn.proxy_off': 'Turn proxy off',

    'cta.connect': 'Connect',
    'cta.connect.to': 'Connect · {name}',
    'cta.disconnect': 'Disconnect',
    'cta.cancel': 'Cancel',
    'cta.retry': 'Connect again',

    'tile.time': 'Time',
    'tile.down': 'Download',
    'tile.up': 'Upload',
    'tile.server': 'Server',
    'tile.proto': 'Protocol',
    'tile.ping': 'Latency',
    'tile.mode': 'Mode',
    'tile.ru': 'RU sites',

    'val.auto': 'Auto',
    'val.proxy': 'Proxy',
    'val.tun': 'TUN',
    'val.direct': 'Direct',

    'search.ph': 'Country or server',

    'tab.all': 'All',
    'tab.fav': 'Favourites',
    'tab.lte': 'For LTE',

    'sec.countries': 'Countries · {n}',
    'sec.fav': 'Favourites',
    'sec.lte': 'Mobile internet',

    'fast.title': 'Fastest',
    'fast.sub': 'Right now: {name}',
    'fast.sub.unknown': 'Picked by latency',

    'loc.servers': '{n} {srv} · {protos}',
    'loc.connecting': 'Connecting…',
    'loc.connected': 'Connected · {name}',

    'lte.name': 'LTE bypass',
    'lte.sub': 'For restricted networks',
    'lte.note':
      'Servers for mobile internet with allow-lists and jamming. Use them when regular countries don’t open.',

    'fav.add': 'Add to favourites',
    'fav.remove': 'Remove from favourites',

    servers: 'Servers',

    'empty.fav': 'Star countries and they show up here.',
    'empty.search': 'Nothing found for “{q}”.',

    ms: '{n} ms',

    'map.off': 'VPN is off',
    'map.off.hint': 'pick a country',
    'map.blocked': 'Internet blocked',
    'map.blocked.hint': 'kill switch',
    'map.connecting': 'connecting',
    'map.you': 'You',

    'foot.ru': 'Russian sites go direct',
    'foot.proxy': 'System proxy',
    'foot.tun': 'TUN mode',
    'foot.kill': 'Kill switch',

    'zoom.in': 'Zoom in',
    'zoom.out': 'Zoom out',
    'zoom.fit': 'Show route',

    'set.title': 'Settings',
    'set.conn': 'Connection',
    'set.mode': 'Mode',
    'set.mode.proxy': 'System proxy',
    'set.mode.proxy.hint': 'Browsers and most apps',
    'set.mode.tun': 'TUN',
    'set.mode.tun.hint': 'All device traffic through the Pavrin service',
    'set.kill': 'Kill switch',
    'set.kill.hint': 'Blocks the internet if the VPN connection drops.',
    'set.kill.hint.off': 'Works in TUN mode only.',
    'set.failover': 'Switch servers on failure',
    'set.failover.hint': 'If the server stops answering, Pavrin connects to another one.',
    'set.notif': 'Windows notifications',
    'set.notif.hint': 'About connecting, disconnecting and subscription expiry.',
    'set.discord': 'Discord status',
    'set.discord.hint': 'Show in your profile that the VPN is on.',
    'set.updates': 'Updates',
    'set.autoconnect': 'Connect on launch',
    'set.autoconnect.hint': 'To the last server.',
    'set.app': 'App',
    'set.autostart': 'Start with Windows',
    'set.tray': 'Hide to the tray on close',
    'set.lang': 'Language',
    'set.diag': 'Diagnostics',
    'set.ports': 'Local proxy: SOCKS5 127.0.0.1:{socks} · HTTP 127.0.0.1:{http}',
    'set.copylog': 'Copy log',
    'set.version': 'Pavrin for Windows {v}',

    'svc.title': 'The Pavrin service is needed',
    'svc.text':
      'TUN needs the Pavrin service. Windows asks for administrator permission once while it installs.',
    'svc.install': 'Install service',
    'svc.update.title': 'Update the Pavrin service',
    'svc.update.text':
      'The Pavrin service needs updating. Windows asks for administrator permission.',
    'svc.update': 'Update service',
    'svc.installing': 'Installing…',
    'svc.later': 'Later',

    'upd.version': 'Version {v}',
    'upd.latest': 'You have the latest version',
    'upd.available': 'Version {v} is available',
    'upd.checking': 'Checking for updates…',
    'upd.failed': 'Couldn’t check for updates',
    'upd.failed.reason': 'Couldn’t check for updates: {reason}',
    'upd.check': 'Check',
    'upd.install': 'Install',
    'upd.pill': 'Update to {v}',
    'upd.progress': 'Downloading {p}%',
    'upd.installing': 'Installing…',
    'upd.error': 'Couldn’t install the update. Try again later.',
    'upd.h': 'Every hour',
    'upd.nh': 'Every {n} h',

    'acc.title': 'Account',
    'acc.active': 'Active',
    'acc.expired': 'Expired',
    'acc.days': '{srv} left',
    'acc.lastday': 'day left',
    'acc.until': 'until {date}',
    'acc.nolimit': 'No expiry date',
    'acc.traffic': 'Traffic',
    'acc.unlimited': 'Unlimited',
    'acc.of': 'of {total}',
    'acc.update': 'Updated',
    'acc.link': 'Subscription link',
    'acc.copy': 'Copy link',
    'acc.refresh': 'Refresh subscription',
    'acc.device': 'This device',
    'acc.device.hint': 'This device takes one slot of your subscription’s device limit.',
    'acc.cabinet': 'Your account',
    'acc.support': 'Support',
    'acc.logout': 'Remove subscription',
    'acc.logout.confirm': 'Click again to remove',

    'onb.hero': 'The internet <span class="gt">without borders</span>',
    'onb.hero.sub': 'Fast servers in dozens of countries and unblocking in one click.',
    'onb.title': 'Add your subscription',
    'onb.text':
      'Paste your subscription link — Pavrin loads the servers and picks the fastest one.',
    'onb.paste': 'Paste link from clipboard',
    'onb.add': 'Add',
    'onb.ph': SUB_EXAMPLE,
    'onb.device': 'This device takes one slot of your subscription’s device limit.',
    'onb.where': 'Where to get the link',
    'onb.bot': 'Telegram bot',
    'onb.bot.sub': 'The link is in the bot’s menu',
    'onb.site': 'Your account',
    'onb.site.sub': 'The link is on the home page',
    'onb.nosub': 'No subscription yet?',
    'onb.plans': 'Plans from 149 ₽ a month',
    'onb.checking': 'Checking your subscription',
    'onb.step.fetch': 'Downloading the subscription',
    'onb.step.servers': 'Reading the server list',
    'onb.step.ping': 'Measuring latency',
    'onb.limit.title': 'Device limit reached',
    'onb.limit.text':
      'Your subscription already has the most devices. Remove one in your account or add a slot for 99 ₽ a month.',
    'onb.retry': 'Try again',

    'err.empty_input':
      'Paste your subscription link. You can find it in your account and in the Telegram bot.',
    'err.invalid_url':
      'That doesn’t look like a subscription link. It looks like this: ' + SUB_EXAMPLE,
    'err.clipboard_empty':
      'There is no subscription link in the clipboard. Copy it from your account or the bot.',
    'err.network':
      'Couldn’t reach the subscription server. Check your internet connection and try again.',
    'err.http404': 'Subscription not found. Make sure you copied the whole link.',
    'err.http': 'The subscription server returned an error ({code}). Try again later.',
    'err.device_limit': 'Device limit reached. Remove a device in your account.',
    'err.empty': 'The subscription has no servers. It may have expired — check your account.',
    'err.parse': 'Couldn’t read the subscription. Please contact support.',
    'err.no_server': 'No servers are available in this country.',
    'err.no_subscription': 'Add a subscription first.',
    'err.server_stopped': 'The server stopped responding.',
    'err.server_unreachable':
      'The server is unreachable. Your network may be restricted: try “{lte}” or “{tab}”.',
    'err.server_unreachable.proxy':
      'The server is unreachable, so the system proxy was not turned on. Your network may be restricted: try “{lte}” or “{tab}”.',
    'err.core': 'Couldn’t start the VPN core. Copy the log in Settings and send it to support.',
    'err.core_crashed': 'The VPN core stopped unexpectedly. Connect again.',
    'err.service_missing':
      'The Pavrin service isn’t installed. Install it in Settings, under Mode.',
    'err.service_outdated':
      'Update the Pavrin service in TUN mode settings and reconnect to use per-app rules.',
    'err.service_cancelled': 'Installation cancelled: Windows didn’t get administrator permission.',
    'err.service_install': 'Couldn’t install the Pavrin service.',
    'err.service_install.reason': 'Couldn’t install the Pavrin service: {reason}',
    'err.service_busy': 'The Pavrin service isn’t responding. Try again.',
    'err.tun': 'Couldn’t turn on TUN mode.',
    'err.killswitch_active':
      'The VPN went down while Pavrin was closed, and the kill switch closed the internet.',
    'err.proxy': 'Couldn’t turn on the Windows system proxy.',

    'toast.proxy_ok': 'Done: the system proxy goes through Pavrin again',
    'toast.proxy_off':
      'Proxy turned off. Restart apps that read it only at startup, such as Claude',
    'toast.connected': 'Connected: {name}',
    'toast.disconnected': 'VPN disconnected',
    'toast.sub_added': 'Subscription added · {n} {srv}',
    'toast.sub_updated': 'Subscription updated',
    'toast.copied': 'Copied',
    'toast.log_copied': 'Log copied',
    'toast.svc_installed': 'Service installed, TUN mode is on',

    'fail.proxy': 'That didn’t work: {why}.',
    'fail.proxy_off': 'Couldn’t turn the proxy off: {why}.',
    'fail.proxy_busy': 'another program has taken the proxy again (address: {p})',
    'fail.proxy_code':
      'Windows refused to change the setting (error code {code}). Restart Pavrin as administrator or check your antivirus',
    'fail.proxy_reverted':
      'the setting was saved but undone right away. Antivirus software usually does this: add Pavrin to its exclusions or turn off its proxy settings protection',

    'srv.1': 'server',
    'srv.2': 'servers',
    'srv.5': 'servers',

    'day.1': 'day',
    'day.2': 'days',
    'day.5': 'days',

    'ago.now': 'just now',
    'ago.min': '{n} min ago',
    'ago.h': '{n} h ago',

    'unit.b': 'B',
    'unit.kb': 'KB',
    'unit.mb': 'MB',
    'unit.gb': 'GB',
    'unit.tb': 'TB',
    'unit.s': '/s',
  },
};
