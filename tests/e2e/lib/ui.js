// Where the app's controls are: the data-testid names the app keeps for these
// tests, so texts and layout can change (and the language switch) freely.
export function ui(page) {
  const tid = (id) => page.getByTestId(id);
  const row = (name) => tid('tunnel-row').filter({ has: page.getByTestId('tunnel-name').getByText(name, { exact: true }) });
  return {
    passwordField: () => tid('password-input'),
    connectButton: () => tid('connect-button'),
    wrongPassword: () => tid('wrong-password'),
    accessKeyField: () => tid('access-key-input'),
    loginButton: () => tid('login-button'),
    userName: () => tid('user-name'),
    logoutButton: () => tid('logout-button'),
    connectionLost: () => tid('connection-lost'),
    nav: (page) => tid(`nav-${page}`),
    tunnelRow: row,
    tunnelState: (name) => row(name).getByTestId('tunnel-state'),
    tunnelSwitch: (name) => row(name).getByTestId('tunnel-switch'),
    tunnelTraffic: (name) => row(name).getByTestId('tunnel-traffic'),
    logLines: () => tid('log-line'),
    logLevelFilter: () => tid('log-level-filter'),
    logSearch: () => tid('log-search'),
    settingFrpcLogLevel: () => tid('setting-frpc_log_level'),
    saveSettings: () => tid('settings-save'),
    serviceVersion: () => tid('service-version'),
    frpcVersion: () => tid('frpc-version'),
    updateState: () => tid('update-state'),
    updateProgress: () => tid('update-progress'),
    updatePercent: () => tid('update-percent'),
    updateFailure: () => tid('update-failure'),
    updateInstalling: () => tid('update-installing'),
    releaseNote: () => tid('release-note'),
    checkUpdate: () => tid('check-update'),
    confirmUpdate: () => tid('confirm-update'),
  };
}
