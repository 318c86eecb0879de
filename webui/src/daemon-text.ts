// The daemon speaks Chinese only: its errors, the supervisor's and the
// updater's log lines, its alerts. With English chosen, the app shows
// those fixed texts from this table, keyed by the daemon's exact text or
// format ("{}" stands for what it fills in, which is translated in turn when
// it is itself one of these texts). A text not in the table is shown as it
// came, and so is frpc's own output.
import { getLang } from "./i18n";

// The English says "{}" in the same order as the key's, or "{n}" (from 0) where the order differs.
const TABLE: Record<string, string> = {
  "     - 失败: {}": "     - failed: {}",
  "  更新 {} v{} 签名校验失败: {}": "  Signature check of update {} v{} failed: {}",
  "BUG: 强制结束 frpc 失败, 请将此错误反馈至工单系统; 建议彻底退出并重启启动器":
    "BUG: frpc could not be killed. Please report this error through the ticket system; quitting and restarting the launcher is advised",
  "MD5 必须为 32 位十六进制字符串": "The MD5 must be a 32-digit hexadecimal string",
  "MD5 校验失败 ({} != {})": "MD5 check failed ({} != {})",
  "Origin 请求头检查未通过 ({}), 已拦截来自 {} 的 Web Socket 请求":
    "Origin header check failed ({}); the WebSocket request from {} was blocked",
  "TLS 证书验证失败: 没有不含已封禁公钥的可信证书链":
    "TLS certificate verification failed: no trusted certificate chain without a banned public key",
  "Web UI (TLS) 已在 {} 启动": "Web UI (TLS) started on {}",
  "Web UI Origin 解析失败: {}": "Web UI: the Origin could not be parsed: {}",
  "Web UI SSL 证书加载失败: {}, 将不会启动 Web UI":
    "Web UI: the SSL certificate failed to load: {}; the Web UI will not start",
  "Web UI SSL 证书配置有误, 将不会启动 Web UI":
    "Web UI: the SSL certificate is misconfigured; the Web UI will not start",
  "Web UI 启动失败: {}": "The Web UI failed to start: {}",
  "Web UI 密码未配置, 将不会启动 Web UI": "No Web UI password is set; the Web UI will not start",
  "Web UI 密码长度过短 (最少 8 字符), 将不会启动 Web UI":
    "The Web UI password is too short (at least 8 characters); the Web UI will not start",
  "Web UI 已在 {} 启动": "Web UI started on {}",
  "Web UI 监听非本地地址 [{}] 时未配置 SSL 证书, 将不会启动 Web UI":
    "The Web UI listens on a non-local address [{}] without an SSL certificate; the Web UI will not start",
  "Web UI 证书已加载: {}": "Web UI certificate loaded: {}",
  "frpc 已退出": "frpc exited",
  "frpc 异常退出": "frpc exited abnormally",
  "frpc 未响应退出请求, 正在强制结束进程": "frpc did not answer the request to exit; killing the process",
  "frpc 版本 {}": "frpc version {}",
  "gRPC 控制界面未启用": "The gRPC control interface is not enabled",
  "gRPC 服务异常退出: {}": "The gRPC service exited abnormally: {}",
  "{} v{} ({})\n - 暂无更新详情": "{} v{} ({})\n - no details for this update",
  "{}, 将在 {} 后重连": "{}; reconnecting in {}",
  "原文件移除失败 [{}]: {}": "The original file could not be removed [{}]: {}",
  守护进程初始化完成: "Daemon initialised",
  守护进程退出中: "Daemon exiting",
  "客户端长时间未接收数据, 已断开连接 (WebSocket {})":
    "The client received no data for a long time and was disconnected (WebSocket {})",
  "客户端长时间未接收数据, 已断开连接 (gRPC {})":
    "The client received no data for a long time and was disconnected (gRPC {})",
  "客户端长时间未接收数据, 已断开连接 ({} {})":
    "The client received no data for a long time and was disconnected ({} {})",
  "将在 {} 秒后重启隧道": "Restarting the tunnel in {} s",
  "已忽略未知远程管理指令: {}, 请更新启动器":
    "Ignored an unknown remote management command: {}; please update the launcher",
  "已绕过非本地监听地址的 SSL 证书检查, 请确认你知道自己在做什么":
    "The SSL certificate check for a non-local listen address is bypassed; make sure you know what you are doing",
  "开始下载更新 {} v{} [{}], {}...": "Downloading update {} v{} [{}], {}...",
  "开始初始化守护进程: {}": "Initialising the daemon: {}",
  开始加载隧道配置: "Loading the tunnel's configuration",
  开始登出: "Logging out",
  "开始登录, 访问密钥: {}****{}": "Logging in, access key: {}****{}",
  "当前 frpc 版本过低, 无法正常使用部分功能, 请到官网下载最新版安装包覆盖安装":
    "This frpc version is too old for some features; download the latest installer from the official site and install it over this one",
  "当前正在使用测试版程序, 更新检查会在重启后自动启用":
    "This is a test build; update checks are enabled automatically after a restart",
  "标准输出无法及时写入, 部分日志行未输出到标准输出 (日志文件与日志流不受影响)":
    "Standard output could not keep up; some log lines were not written to it (the log file and the log streams are not affected)",
  "标准输出已恢复, 期间有 {} 行日志未输出到标准输出":
    "Standard output recovered; {} log line(s) were not written to it meanwhile",
  "共有 {} 行日志未输出到标准输出": "In all, {} log line(s) were not written to standard output",
  "无法保存配置文件: {}": "Could not save the configuration file: {}",
  "指标接口监听地址 [{}] 无效, 将不会启动指标接口":
    "The metrics listen address [{}] is invalid; the metrics interface will not start",
  "指标接口监听非本地地址 [{}] 时未配置 metrics_token, 将不会启动指标接口":
    "The metrics interface listens on a non-local address [{}] without a metrics_token; it will not start",
  "指标接口启动失败: listen {}: {}": "The metrics interface failed to start: listen {}: {}",
  "指标接口已在 {} 启动": "Metrics interface started on {}",
  "无法接受控制连接 ({}): {}": "Could not accept a control connection ({}): {}",
  "无法处理控制调用 ({}): {}": "Could not handle a control call ({}): {}",
  "无法开始远程管理会话: {}": "Could not start the remote management session: {}",
  "无法接受 WebSocket 连接 ({}): {}": "Could not accept a WebSocket connection ({}): {}",
  "无法启动退出计时: {}": "Could not start the exit timer: {}",
  "无法开始后台任务: {}": "Could not start a background task: {}",
  "无法检测 frpc 版本: {}": "Could not detect frpc's version: {}",
  "无法开始加载隧道配置: {}": "Could not start loading the tunnel's configuration: {}",
  "更新下载失败: {}": "The update download failed: {}",
  "文件写入失败 [{}]: {}": "Writing the file failed [{}]: {}",
  "文件创建失败 [{}]: {}": "Creating the file failed [{}]: {}",
  "文件大小不匹配 ({} != {})": "File size mismatch ({} != {})",
  "文件大小不匹配 ({} < {})": "File size mismatch ({} < {})",
  "文件状态获取失败 [{}]: {}": "Reading the file's status failed [{}]: {}",
  "无效的 MD5: {}": "Invalid MD5: {}",
  "无法传输配置文件: {}": "Could not pass on the configuration file: {}",
  "无法创建 frpc 工作目录: {}": "Could not create frpc's working directory: {}",
  "无法创建 {}: {}": "Could not create {}: {}",
  "无法创建更新目录: {}": "Could not create the update directory: {}",
  "无法启动 frpc: {}": "Could not start frpc: {}",
  "无法启动 frpc: {}, 请检查是否有杀毒软件 (包括系统自带杀毒) 拦截 frpc, 参考帮助文档添加白名单 >>{}<< 并重装启动器":
    "Could not start frpc: {}. Check whether antivirus software (including the system's own) blocks frpc, add it to the allow list as the help describes >>{}<< and reinstall the launcher",
  "无法清理残留更新文件: {}": "Could not clean up leftover update files: {}",
  "无法生成更新请求 nonce: {}": "Could not make the update request's nonce: {}",
  "无法终止版本号测试进程: {}": "Could not end the version test process: {}",
  "无法获取 frpc 版本 (无法创建 stdout): {}": "Could not get frpc's version (could not create stdout): {}",
  "无法获取 frpc 版本: {}": "Could not get frpc's version: {}",
  无法解析更新任务签名公钥: "Could not parse the update task signing key",
  "无法解析更新数据: {} v{} {}": "Could not parse the update data: {} v{} {}",
  "无法解析更新数据: {} v{} 未知更新类型 {}": "Could not parse the update data: {} v{} unknown update type {}",
  "无法解析更新数据: {} v{} 缺少下载信息": "Could not parse the update data: {} v{} has no download information",
  无法解析签名公钥: "Could not parse the signing key",
  "无法读取 Root CA 资源": "Could not read the root CA resource",
  "无法读取 Web UI 资源: {}": "Could not read the Web UI resources: {}",
  无法读取更新任务签名公钥: "Could not read the update task signing key",
  无法读取签名公钥: "Could not read the signing key",
  "无法连接到 OrvexFrp API, 请检查本地网络环境是否正常, 或更换网络环境 (如手机流量热点) 重试. 错误信息: {}":
    "Could not connect to the OrvexFrp API. Check the local network, or try another network (such as a phone hotspot). Error: {}",
  "无法配置 frpc 工作目录: {}": "Could not set frpc's working directory: {}",
  日志已清空: "Log cleared",
  "更新 {} v{} [{}] 下载失败: {}": "Download of update {} v{} [{}] failed: {}",
  更新下载已取消: "Update download cancelled",
  更新下载请求冲突: "Conflicting update download request",
  更新任务为空: "The update task is empty",
  "更新任务签名校验失败: {}": "Update task signature check failed: {}",
  更新准备完成: "Update ready",
  "更新准备完成: 需要用户手动更新": "Update ready: it has to be installed by hand",
  更新响应必须为任务数组: "The update answer must be an array of tasks",
  "更新检查失败: {}": "Update check failed: {}",
  更新状态不正确: "The update is not in the right state",
  "更新请求失败: HTTP {}": "Update request failed: HTTP {}",
  "更新请求失败: {}": "Update request failed: {}",
  "未知上报类型: {}, {}": "Unknown report type: {}, {}",
  "未能清理残留更新文件 [{}]: {}": "Could not clean up a leftover update file [{}]: {}",
  "未获取到有效 frpc 版本, 将使用上次获取到的版本号 {}": "No valid frpc version found; using the last known version {}",
  正在强制退出: "Forcing exit",
  "清理残留更新文件: {}": "Cleaned up a leftover update file: {}",
  "父目录创建失败 [{}]: {}": "Creating the parent directory failed [{}]: {}",
  "用户信息更新失败: {}": "Updating the user information failed: {}",
  "用户信息更新失败: 未知错误 ({})": "Updating the user information failed: unknown error ({})",
  "用户信息获取失败: API 返回为空": "Getting the user information failed: the API returned nothing",
  "用户已登录过, 请先登出": "A user is logged in already; log out first",
  用户未登录: "Not logged in",
  "由于出现严重错误, 已关闭该隧道": "The tunnel was switched off after a serious error",
  登出成功: "Logged out",
  "登录失败: {}": "Login failed: {}",
  "登录失败: 未知错误 ({})": "Login failed: unknown error ({})",
  "登录失败: 访问密钥无效": "Login failed: invalid access key",
  登录成功: "Logged in",
  "登录过程中出现异常 (已忽略): {}": "A problem during login (ignored): {}",
  "节点列表读取失败 ({})": "Reading the node list failed ({})",
  "获取 frpc 版本超时": "Getting frpc's version timed out",
  "获取到 {} 个更新任务": "{} update task(s) received",
  "解密失败: 密钥不匹配, 若无故看到此提示请检查账户是否被盗":
    "Decryption failed: the key does not match. If you see this for no reason, check whether your account was stolen",
  "解密失败: 数据不完整": "Decryption failed: incomplete data",
  "解析上报数据失败: {}": "Parsing the reported data failed: {}",
  "解析上报数据失败: 长度错误": "Parsing the reported data failed: wrong length",
  访问密钥无效: "Invalid access key",
  "访问密钥无效, 已禁用自动登录": "Invalid access key; automatic login is disabled",
  "证书密钥读取失败: {}, 将不会启动 Web UI": "Reading the certificate's key failed: {}; the Web UI will not start",
  "证书读取失败: {}, 将不会启动 Web UI": "Reading the certificate failed: {}; the Web UI will not start",
  "请求被 CDN 拦截 (HTTP {})": "The request was blocked by the CDN (HTTP {})",
  返回的更新数据签名无效: "The update data's signature is invalid",
  "远程管理 Challenge 发送失败: {}": "Remote management: sending the challenge failed: {}",
  "远程管理 Challenge 生成异常: {}": "Remote management: making the challenge failed: {}",
  "远程管理初始化失败, 无法获取计算机名: {}":
    "Remote management failed to initialise, the computer name is unknown: {}",
  "远程管理握手失败: [{}] {}, 将在 2 分钟后重试": "Remote management handshake failed: [{}] {}; retrying in 2 minutes",
  "远程管理握手失败: {}, 发生鉴权错误, 不再自动重连":
    "Remote management handshake failed: {}; an authentication error, no more automatic reconnecting",
  远程管理状态异常: "Remote management is in a wrong state",
  "远程管理认证器初始化失败, 请检查配置文件: {}":
    "Remote management's authenticator failed to initialise; check the configuration file: {}",
  "远程管理连接中...": "Remote management connecting...",
  "远程管理连接失败: {}, 将在 2 分钟后重试": "Remote management connection failed: {}; retrying in 2 minutes",
  远程管理连接成功: "Remote management connected",
  远程管理连接断开: "Remote management disconnected",
  "远程管理连接断开: {} {}, 将在 1 分钟后重连": "Remote management disconnected: {} {}; reconnecting in 1 minute",
  "远程管理连接断开: {}, 发生鉴权错误, 不再自动重连":
    "Remote management disconnected: {}; an authentication error, no more automatic reconnecting",
  "远程管理连接断开: {}, 将在 1 分钟后重连": "Remote management disconnected: {}; reconnecting in 1 minute",
  "远程管理验证失败: proto: cannot parse invalid wire-format data":
    "Remote management verification failed: proto: cannot parse invalid wire-format data",
  "远程管理验证失败: {}": "Remote management verification failed: {}",
  "远程管理验证失败: 验证消息无效": "Remote management verification failed: invalid verification message",
  "通知列表读取失败 ({})": "Reading the notices failed ({})",
  "隧道 {} 启动失败": "Tunnel {} failed to start",
  "隧道 {} 启动成功": "Tunnel {} started",
  "隧道 {} 被关闭": "Tunnel {} was switched off",
  "隧道列表读取失败 ({})": "Reading the tunnel list failed ({})",
  "隧道启动失败: 启动超时": "The tunnel failed to start: start timed out",
  "隧道持续启动失败, 已关闭该隧道": "The tunnel kept failing to start and was switched off",
  "隧道配置加载失败: {}": "Loading the tunnel's configuration failed: {}",
  "隧道重启中...": "Restarting the tunnel...",
};

// Texts the daemon passes on from frpc's start reports, beyond its own.
const PASSED_ON: Record<string, string> = {
  隧道启动成功: "Tunnel started",
};

/** The table's keys, for the test that checks it against the daemon's sources. */
export const DAEMON_TEXTS: readonly string[] = Object.keys(TABLE);

interface Format {
  re: RegExp;
  english: string;
  /** Characters of fixed text: the most specific format is tried first. */
  fixed: number;
}

const exact = new Map<string, string>();
const formats: Format[] = [];
for (const [key, english] of Object.entries({ ...TABLE, ...PASSED_ON })) {
  if (!key.includes("{}")) {
    exact.set(key, english);
    continue;
  }
  const parts = key.split("{}");
  const re = new RegExp(`^${parts.map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("(.*?)")}$`, "s");
  formats.push({ re, english, fixed: key.length - 2 * (parts.length - 1) });
}
formats.sort((a, b) => b.fixed - a.fixed);

const HAN = /[\u4e00-\u9fff]/;

function translate(s: string, depth: number): string | null {
  const hit = exact.get(s);
  if (hit !== undefined) return hit;
  if (depth > 2 || !HAN.test(s)) return null;
  for (const f of formats) {
    const m = f.re.exec(s);
    if (!m) continue;
    const args = m.slice(1).map((a) => translate(a, depth + 1) ?? a);
    let next = 0;
    return f.english.replace(/\{(\d*)\}/g, (_, n: string) => args[n === "" ? next++ : Number(n)] ?? "");
  }
  return null;
}

// The log view asks for the same lines on every render.
const memo = new Map<string, string | null>();
const MEMO_CAP = 8192;

/** The English of one of the daemon's texts, or null when the table does not know it. */
export function daemonEnglish(s: string): string | null {
  let got = memo.get(s);
  if (got === undefined) {
    got = translate(s, 0);
    if (memo.size >= MEMO_CAP) memo.clear();
    memo.set(s, got);
  }
  return got;
}

/** A daemon text as this language shows it: English when chosen and known, else as it came. */
export function said(s: string): string {
  return getLang() === "en" ? (daemonEnglish(s) ?? s) : s;
}
