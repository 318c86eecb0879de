// An update task: one signed file offered by the service's update check and
// what to do with it once downloaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/crypto.h"
#include "util/error.h"

namespace tunlab::update {

// The update directory, in the working directory: downloads lie there under
// their MD5 text.
inline constexpr std::string_view kUpdateDir = "Update";

struct UpdateTask {
  std::string Version;     // "ver"
  std::string Name;        // "name"
  std::string Type;        // "type": bin, bin-gzip, exe, zip, url-open
  std::string Url;         // "url"
  std::string Note;        // "note"
  std::int64_t Time = 0;   // "time", Unix seconds
  std::uint32_t Size = 0;  // "size", bytes as downloaded
  std::string Md5;         // "md5", also the file's name in the update directory
  std::string Signature;   // "sig", standard base64
  std::string Target;      // "target", meaning depends on Type

  util::Bytes sig;  // the decoded signature, filled in by Verify

  // The 16 bytes that Md5 names, or why it does not name any.
  util::Result<util::Bytes> ParseMD5() const;
  // Checks the downloaded file against Signature (decoded into sig). The
  // signature of a "-gzip" type covers the decompressed content.
  util::Error Verify();
  // The downloaded file: named by Md5 in the update directory.
  std::string SourcePath() const;
};

// A JSON array of tasks. A null element stays an empty optional; a body of
// JSON null gives no list at all. Absent members are empty or zero; a member
// of the wrong type is an error.
util::Result<std::optional<std::vector<std::optional<UpdateTask>>>> DecodeTasks(std::string_view body);

}  // namespace tunlab::update
