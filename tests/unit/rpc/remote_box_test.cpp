/*
 * Checks that sealed remote messages open with the right key, including one sealed by another
 * implementation, and that a message too short for its nonce is told apart from one that fails to
 * authenticate.
 */
#include "rpc/remote_box.h"

#include <gtest/gtest.h>

namespace tunlab::rpc {
namespace {

// Consecutive byte values starting at first, so Key(0) and Key(1) differ in every position.
util::Bytes Key(std::uint8_t first) {
  util::Bytes key(kRemoteKeySize);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

std::string Unhex(std::string_view hex) { return util::ToString(*util::HexDecode(hex)); }

// A box made by another NaCl implementation (key 00..1f, nonce 64..7b).
TEST(RemoteBox, OpensWhatNaclSeals) {
  const std::string sealed =
      Unhex("6465666768696a6b6c6d6e6f707172737475767778797a7b75a0a75f25ef118c7fb52ed297ed1aa60ab889ce");
  const auto opened = OpenRemoteMessage(sealed, Key(0));
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened), std::string("\x08\x01\x10\x07", 4));
}

TEST(RemoteBox, RoundTripAndFailures) {
  const std::string frame = "a Mux frame";
  const std::string a = SealRemoteMessage(frame, Key(0));
  const std::string b = SealRemoteMessage(frame, Key(0));
  // Nonce, 16-byte tag and text: 24 + 16 + 11 = 51 bytes.
  EXPECT_EQ(a.size(), kRemoteNonceSize + 16 + frame.size());
  EXPECT_NE(a.substr(0, kRemoteNonceSize), b.substr(0, kRemoteNonceSize)) << "a fresh nonce per message";
  EXPECT_EQ(std::get<std::string>(OpenRemoteMessage(a, Key(0))), frame);
  EXPECT_EQ(std::get<std::string>(OpenRemoteMessage(SealRemoteMessage("", Key(0)), Key(0))), "");

  // 23 bytes cannot hold the 24-byte nonce. 30 bytes leave 6 after it, less than a tag, and count
  // as a mismatch.
  EXPECT_EQ(std::get<OpenFailure>(OpenRemoteMessage(a.substr(0, 23), Key(0))), OpenFailure::kIncomplete);
  EXPECT_EQ(std::get<OpenFailure>(OpenRemoteMessage(a.substr(0, 30), Key(0))), OpenFailure::kMismatch);
  EXPECT_EQ(std::get<OpenFailure>(OpenRemoteMessage(a, Key(1))), OpenFailure::kMismatch);
  std::string damaged = a;
  damaged.back() ^= 1;
  EXPECT_EQ(std::get<OpenFailure>(OpenRemoteMessage(damaged, Key(0))), OpenFailure::kMismatch);
}

}  // namespace
}  // namespace tunlab::rpc
