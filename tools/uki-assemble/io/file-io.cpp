#include "io/file-io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace uki {
namespace {

Error os_error(const std::string &what, const std::string &path, int error) {
  return Error{"cannot " + what + " '" + path + "': " + std::strerror(error)};
}

// Closes on every path out of the functions below.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closing can report a failed write-back, so the writer checks it.
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

Status write_all(int fd, std::span<const uint8_t> bytes, const std::string &path) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error("write", path, errno);
    }
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return {};
}

Status write_temporary(FileDescriptor &fd, const std::string &temporary, std::span<const uint8_t> bytes) {
  // mkstemp makes the file private; give it the mode a plain create would.
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd.get(), 0666 & ~mask) != 0) return os_error("set the mode of", temporary, errno);
  if (Status s = write_all(fd.get(), bytes, temporary); !s) return s;
  if (::fsync(fd.get()) != 0) return os_error("flush", temporary, errno);
  if (fd.close() != 0) return os_error("close", temporary, errno);
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> read_file(const std::string &path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error("read", path, errno);
  std::vector<uint8_t> bytes;
  uint8_t buffer[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error("read", path, errno);
    }
    if (got == 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
}

Status write_file_atomically(const std::string &path, std::span<const uint8_t> bytes) {
  std::filesystem::path target(path);
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  std::string temporary = (directory / ("." + target.filename().string() + ".XXXXXX")).string();

  FileDescriptor fd(::mkstemp(temporary.data()));
  if (fd.get() < 0) return os_error("create a temporary file in", directory.string(), errno);
  Status status = write_temporary(fd, temporary, bytes);
  if (status && ::rename(temporary.c_str(), path.c_str()) != 0) status = os_error("rename the output to", path, errno);
  if (!status) ::unlink(temporary.c_str());
  return status;
}

}  // namespace uki
