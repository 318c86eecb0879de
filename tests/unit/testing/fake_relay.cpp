#include "testing/fake_relay.h"

#include <thread>

namespace tunlab::testing {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

nlohmann::json FakeRelay::Admin(const std::string& method, const std::string& path, const nlohmann::json& body) {
  return HttpJson(method, proc_.info["admin"].get<std::string>() + path, body);
}

void FakeRelay::Refuse(int status, const std::string& body, int times) {
  nlohmann::json req = {{"status", status}, {"body", body}};
  if (times > 0) req["times"] = times;
  Admin("POST", "/admin/refuse", req);
}

bool FakeRelay::SendText(const std::string& text) { return acted(Admin("POST", "/admin/send", {{"text", text}})); }

bool FakeRelay::SendBinary(std::string_view bytes) {
  return acted(Admin("POST", "/admin/send", {{"hex", hex(bytes)}}));
}

bool FakeRelay::Close(int code, const std::string& reason) {
  return acted(Admin("POST", "/admin/close", {{"code", code}, {"reason", reason}}));
}

bool FakeRelay::Drop() { return acted(Admin("POST", "/admin/drop", nlohmann::json::object())); }

std::vector<std::string> FakeRelay::ReceivedBinary(int link) {
  std::vector<std::string> out;
  for (const auto& r : Received()) {
    if (r["type"] == "binary" && (link == 0 || r["link"].get<int>() == link)) out.push_back(unhex(r["hex"]));
  }
  return out;
}

bool FakeRelay::WaitState(const std::function<bool(const nlohmann::json&)>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Asked before the deadline is looked at, so even a zero timeout tests the state once.
    if (done(State())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tunlab::testing
