#include "rpc/remote_box.h"

#include <gtest/gtest.h>

namespace tunlab::rpc {
namespace {

util::Bytes key(std::uint8_t first) {
  util::Bytes key(kRemoteKeySize);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

std::string unhex(std::string_view hex) { return util::ToString(*util::HexDecode(hex)); }

// A box made by another NaCl implementation (key 00..1f, nonce 64..7b).
TEST(RemoteBox, OpensWhatNaclSeals) {
  const std::string sealed =
      unhex("6465666768696a6b6c6d6e6f707172737475767778797a7b75a0a75f25ef118c7fb52ed297ed1aa60ab889ce");
  const auto opened = OpenRemoteMessage(sealed, key(0));
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened), std::string("\x08\x01\x10\x07", 4));
}

TEST(RemoteBox, RoundTripAndFailures) {
  const std::string frame = "a Mux frame";
  const std::string a = SealRemoteMessage(frame, key(0));
  const std::string b = SealRemoteMessage(frame, key(0));
  EXPECT_EQ(a.size(), kRemoteNonceSize + 16 + frame.size());
  EXPECT_NE(a.substr(0, kRemoteNonceSize), b.substr(0, kRemoteNonceSize)) << "a fresh nonce per message";
  EXPECT_EQ(std::get<std::string>(OpenRemoteMessage(a, key(0))), frame);
  EXPECT_EQ(std::get<std::string>(OpenRemoteMessage(SealRemoteMessage("", key(0)), key(0))), "");

  EXPECT_EQ(std::get<OpenFailure>(OpenRemoteMessage(a.substr(0, 23), key(0))), OpenFailure::kIncomplete);
  EXPECT_EQ(std::get<OpenFailure>(OpenRemoteMessage(a.substr(0, 30), key(0))), OpenFailure::kMismatch);
  EXPECT_EQ(std::get<OpenFailure>(OpenRemoteMessage(a, key(1))), OpenFailure::kMismatch);
  std::string damaged = a;
  damaged.back() ^= 1;
  EXPECT_EQ(std::get<OpenFailure>(OpenRemoteMessage(damaged, key(0))), OpenFailure::kMismatch);
}

}  // namespace
}  // namespace tunlab::rpc
