// Snapshots as the native side publishes them.

export function server(id, country, name, protocol, extra = {}) {
  return {
    country,
    exit_country: null,
    id,
    lte: false,
    name,
    protocol,
    remark: '',
    ...extra,
  };
}

export function servers() {
  return [
    server('de1', 'DE', 'Frankfurt #1', 'vless'),
    server('de2', 'DE', 'Frankfurt #2', 'trojan'),
    server('nl1', 'NL', 'Amsterdam', 'vless'),
    server('fi1', 'FI', 'Helsinki #1', 'hysteria2'),
    server('lte1', 'RU', 'LTE #1', 'vless', { lte: true, exit_country: 'FI' }),
    server('lte2', 'RU', 'LTE #2', 'vless', { lte: true }),
    server('us1', 'US', 'New York #1', 'vless'),
    server('gb1', 'GB', 'London #1', 'trojan'),
  ];
}

export function settings(extra = {}) {
  return {
    lang: 'en',
    mode: 'proxy',
    kill_switch: false,
    auto_connect: false,
    autostart: false,
    close_to_tray: true,
    auto_failover: true,
    notifications: true,
    discord_rpc: true,
    route_proxy: [],
    route_direct: [],
    app_routes: { enabled: false, entries: [], mode: 'bypass' },
    expiry_notice_day: 0,
    favorites: [],
    last_server: null,
    socks_port: 17808,
    http_port: 17809,
    proxy_backup: null,
    ...extra,
  };
}

export function conn(extra = {}) {
  const c = {
    blocked: false,
    error: null,
    exit: null,
    ports: null,
    protected: false,
    proxy: null,
    server_down: false,
    server_id: null,
    since: null,
    status: 'off',
    ...extra,
  };
  if (!('protected' in extra)) c.protected = c.status === 'on' && !c.proxy && !c.server_down;
  return c;
}

const DAY = 86400;

// A full snapshot with a subscription; `over` replaces top-level members, `set` merges into
// settings and `c` into conn.
export function snapshot({ set = {}, c = {}, ...over } = {}) {
  const now = Math.floor(Date.now() / 1000);
  return {
    best: 'de1',
    conn: conn(c),
    device: { hwid: 'a1b2c3d4', name: 'MacBook Pro', os: '14.5' },
    home: { ip: '203.0.113.7', country_code: 'RU', city: 'Moscow', lat: 55.75, lon: 37.62 },
    pinging: false,
    pings: { de1: 48, de2: 95, nl1: 62, fi1: 130, lte1: 210, us1: 180, gb1: 75 },
    platform: 'macos',
    service: { installed: true, outdated: false, version: '1.0.0' },
    settings: settings(set),
    sub: {
      info: {
        announce: '',
        download: 8.4e9,
        expire: now + 24 * DAY + 3600,
        support_url: '',
        title: 'Pavrin VPN',
        total: 0,
        update_interval_h: 12,
        updated_at: now - 600,
        upload: 1.2e9,
        web_page_url: '',
      },
      servers: servers(),
      url_masked: 'https://sub.pavrin.net/s/Ab12••••••Ef56',
    },
    sub_loading: false,
    unstable: [],
    update: null,
    updating: false,
    version: '0.2.13-macos.1',
    ...over,
  };
}

const COUNTRIES = [
  'DE',
  'NL',
  'FI',
  'SE',
  'EE',
  'LV',
  'LT',
  'PL',
  'FR',
  'GB',
  'IE',
  'ES',
  'PT',
  'IT',
  'CH',
  'AT',
  'CZ',
  'SK',
  'HU',
  'RO',
  'BG',
  'GR',
  'RS',
  'HR',
  'SI',
  'DK',
  'NO',
  'IS',
  'BE',
  'LU',
  'MD',
  'KZ',
  'UZ',
  'GE',
  'AM',
  'TR',
  'IL',
  'AE',
  'IN',
  'SG',
  'HK',
  'JP',
  'US',
  'CA',
];
const PROTOS = ['vless', 'trojan', 'hysteria2', 'vmess'];

// A subscription of n servers over many countries, a tenth of them LTE, all measured.
export function bigSnapshot(n = 300) {
  const list = [];
  const pings = {};
  for (let i = 0; i < n; i++) {
    const id = 'srv' + i;
    const lte = i % 10 === 9;
    const country = lte ? 'RU' : COUNTRIES[i % COUNTRIES.length];
    list.push(
      server(id, country, (lte ? 'LTE' : country) + ' #' + (i + 1), PROTOS[i % PROTOS.length], {
        lte,
        exit_country: lte ? COUNTRIES[(i * 7) % COUNTRIES.length] : null,
      }),
    );
    pings[id] = i % 13 === 0 ? null : 30 + ((i * 37) % 400);
  }
  const s = snapshot({ set: { favorites: ['DE', 'NL', 'LTE'] }, pings, best: 'srv1' });
  s.sub.servers = list;
  return s;
}
