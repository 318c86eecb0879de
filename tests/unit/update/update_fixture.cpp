#include "update/update_fixture.h"

#include <openssl/evp.h>
#include <zip.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "embed/resources.h"
#include "testing/signing.h"
#include "util/crypto.h"

namespace tunlab::update {

std::string Md5Hex(std::string_view data) {
  util::Bytes md(16);
  EVP_Digest(data.data(), data.size(), md.data(), nullptr, EVP_md5(), nullptr);
  return util::HexEncode(md);
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits selects a gzip header and trailer instead of the zlib ones.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so a single Z_FINISH call must complete; the
  // string is then cut to the real size.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  // A failed ASSERT returns from this function, not from the calling test.
  ASSERT_NE(za, nullptr) << code;
  for (const auto& [name, content] : entries) {
    if (name.ends_with('/')) {
      ASSERT_GE(zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << zip_strerror(za);
      continue;
    }
    // The final 0 leaves the buffer with the caller. It is read at zip_close, so the entries must
    // live until then.
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(za);
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

void UpdateTest::SetUp() {
  TempDirTest::SetUp();
  ASSERT_FALSE(embed::Init());
  std::filesystem::create_directory("Update");
  // These are paths alone; "bin" is not created here.
  inst_ = {dir_ + "/bin/tunlab-service", dir_ + "/bin"};
}

UpdateTask UpdateTest::offer(std::string type, const std::string& file, std::string target,
                             const std::optional<std::string>& signed_over) {
  UpdateTask t;
  t.Name = type + "-component";
  t.Version = "1.2.3";
  t.Type = std::move(type);
  t.Target = std::move(target);
  t.Md5 = Md5Hex(file);
  t.Size = static_cast<std::uint32_t>(file.size());
  t.Signature = util::Base64Encode(testing::SignSha256(testing::kOrvexSignKey, signed_over.value_or(file)));
  Write(t.SourcePath(), file);
  // As the download stores it, ready to run.
  std::filesystem::permissions(t.SourcePath(), std::filesystem::perms(0755));
  return t;
}

}  // namespace tunlab::update
