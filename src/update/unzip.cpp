// Unpacking archives with libzip. Entry names come from the download, so
// each is checked to stay below the target directory before it is joined.
#include "update/unzip.h"

#include <sys/stat.h>
#include <zip.h>

#include <memory>

#include "env/env.h"
#include "update/streams.h"

namespace tunlab::update {

namespace {

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

class ZipEntryReader : public ReaderBuf {
 public:
  static util::Result<std::unique_ptr<ZipEntryReader>> Open(zip_t* archive, zip_uint64_t index) {
    zip_file_t* f = zip_fopen_index(archive, index, 0);
    if (!f) return util::Error::New(zip_strerror(archive));
    return std::unique_ptr<ZipEntryReader>(new ZipEntryReader(f));
  }
  ~ZipEntryReader() override { zip_fclose(file_); }

 protected:
  util::Result<std::size_t> read(char* out, std::size_t n) override {
    const zip_int64_t got = zip_fread(file_, out, n);
    if (got < 0) return util::Error::New(zip_file_strerror(file_));
    return static_cast<std::size_t>(got);
  }

 private:
  explicit ZipEntryReader(zip_file_t* f) : file_(f) {}
  zip_file_t* file_;
};

// The deleter is zip_discard, which closes the archive without writing anything back.
util::Result<Archive> openArchive(const std::string& path) {
  int code = 0;
  Archive archive(zip_open(path.c_str(), ZIP_RDONLY, &code), zip_discard);
  if (archive) return archive;
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text belongs to the zip_error_t, so the error is built before zip_error_fini releases it.
  util::Error err = util::Error::New(zip_error_strerror(&error));
  zip_error_fini(&error);
  return err;
}

// A directory by its name or by the file attributes its creator stored.
bool isDirectory(zip_t* archive, zip_uint64_t index, const std::string& name) {
  if (name.ends_with('/')) return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // When the attributes cannot be read, the entry counts as a file.
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
      // Unix hosts keep the file mode in the upper 16 bits: 0x41ED0000 shifted down is 040755, a
      // directory.
      return S_ISDIR(attributes >> 16);
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      return (attributes & 0x10) != 0;  // the MS-DOS directory attribute
    default:
      return false;
  }
}

// Writes one file entry; false after reporting why it could not.
bool extractEntry(zip_t* archive, zip_uint64_t index, const std::string& name, const std::string& dir,
                  const Output& out) {
  // Must come before the join below, since UpdateFile writes to whatever path it is given.
  if (!EntryStaysBelow(name)) {
    Print(out, "        - {}\n", fmt::format("压缩文档条目路径越界: {}", name));
    return false;
  }
  auto entry = ZipEntryReader::Open(archive, index);
  if (!entry) {
    Print(out, "        - Zip 读取失败: {}\n", entry.Err());
    return false;
  }
  std::istream in(entry->get());
  // UpdateFile makes missing parent directories, which is why Unzip can skip directory entries. A
  // mode stored in the archive is not applied.
  if (util::Error err = UpdateFile(env::JoinPath(dir, name), in)) {
    Print(out, "        - {}\n", err);
    return false;
  }
  return true;
}

}  // namespace

bool EntryStaysBelow(const std::string& name) {
  if (name.starts_with('/')) return false;
  const std::string clean = env::CleanPath(name);
  // Refuses the directory itself, its parent and paths that climb out. The slash in the last test
  // matters: a cleaned name such as "..data" is an ordinary file and passes.
  return clean != "." && clean != ".." && !clean.starts_with("../");
}

bool Unzip(const std::string& path, const std::string& dir, const Output& out) {
  auto archive = openArchive(path);
  if (!archive) {
    Print(out, "无法读取压缩文档: {}", archive.Err());
    return false;
  }
  zip_t* za = archive->get();
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // Raw bytes, as the archive stores them: names are not re-encoded.
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    // An entry whose name cannot be read gets an empty one and is skipped below.
    const std::string name = raw ? raw : "";
    Print(out, "     => {}\n", name);
    // Directories are only listed, so an empty one in the archive is not created.
    if (name.empty() || name.ends_with('\\') || isDirectory(za, index, name)) continue;
    // Files written before the failing entry stay in place: each file is replaced as a whole, the
    // set is not.
    if (!extractEntry(za, index, name, dir, out)) return false;
  }
  Print(out, "   解压完成");
  return true;
}

}  // namespace tunlab::update
