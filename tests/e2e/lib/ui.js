// Where the app's controls are. Each is found by its data-testid first and by
// its accessible role and name (Chinese or English) otherwise, so a renamed
// label does not break every scenario at once.
const any = (...locators) => locators.reduce((a, b) => a.or(b));

export function ui(page) {
  const tid = (id) => page.getByTestId(id);
  return {
    passwordField: () => any(tid('password-input'), page.getByLabel(/密码|password/i)).first(),
    connectButton: () => any(tid('connect-button'), page.getByRole('button', { name: /连接|connect/i })).first(),
    wrongPassword: () => any(tid('wrong-password'), page.getByText(/密码错误|wrong password/i)).first(),
    accessKeyField: () => any(tid('access-key-input'), page.getByLabel(/访问密钥|access key/i)).first(),
    loginButton: () => any(tid('login-button'), page.getByRole('button', { name: /^(登录|log ?in)$/i })).first(),
    userName: () => any(tid('user-name')).first(),
    logoutButton: () => any(tid('logout-button'), page.getByRole('button', { name: /登出|退出登录|log ?out/i })).first(),
    nav: (name) => any(tid(`nav-${name}`), page.getByRole('link', { name: NAV[name] }),
      page.getByRole('tab', { name: NAV[name] }), page.getByRole('button', { name: NAV[name] })).first(),
    tunnelRow: (name) => tid('tunnel-row').filter({ hasText: name }),
    tunnelState: (name) => tid('tunnel-row').filter({ hasText: name }).getByTestId('tunnel-state'),
    tunnelSwitch: (name) => tid('tunnel-row').filter({ hasText: name }).getByTestId('tunnel-switch'),
    tunnelTraffic: (name) => tid('tunnel-row').filter({ hasText: name }).getByTestId('tunnel-traffic'),
    logLines: () => tid('log-line'),
    logLevelFilter: () => any(tid('log-level-filter'), page.getByLabel(/级别|level/i)).first(),
    logSearch: () => any(tid('log-search'), page.getByRole('searchbox'), page.getByLabel(/搜索|search/i)).first(),
    settingFrpcLogLevel: () => any(tid('setting-frpc_log_level'), page.getByLabel(/frpc.*(日志|log)/i)).first(),
    saveSettings: () => any(tid('settings-save'), page.getByRole('button', { name: /保存|save/i })).first(),
    disconnected: () => tid('connection-lost'),
  };
}

const NAV = {
  overview: /概览|overview/i,
  tunnels: /隧道|tunnels/i,
  log: /日志|log/i,
  settings: /设置|settings/i,
};
