/*
 * Turns errno values into lower-case reasons, writes whole buffers to descriptors, and writes a
 * file through a mkstemp temporary beside the target that is fsynced and then renamed over it.
 * CheckWritable and WriteFileAtomically share createBeside, so the check before a run fails for
 * the same reasons and with the same message as the write.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>


namespace searchbench {

namespace {

Status cannotWrite(const std::string& path, const std::string& what, const std::string& reason) {
  return Status::Error("cannot write " + what + " to " + path + ": " + reason);
}

// A new temporary file beside path, opened for writing, and its name.
struct Beside {
  int fd = -1;
  std::string name;
};
// When path does not exist, stat fails and the function goes on, so mkstemp reports the real
// reason, such as a missing directory. mkstemp replaces the six X's in name in place.
Result<Beside> createBeside(const std::string& path, const std::string& what) {
  if (path.empty()) return {{}, cannotWrite(path, what, "empty path")};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return {{}, cannotWrite(path, what, "is a directory")};
  std::string name = path + ".tmp.XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return {{}, cannotWrite(path, what, ErrnoText(errno))};
  return {{fd, std::move(name)}, Status()};
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  // Only an ASCII capital is lowered, so "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Status WriteOut(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error(ErrnoText(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void WriteAll(int fd, std::string_view bytes) { (void)WriteOut(fd, bytes); }

Status CheckWritable(const std::string& path, const std::string& what) {
  auto [tmp, err] = createBeside(path, what);
  if (!err.Ok()) return err;
  ::close(tmp.fd);
  ::unlink(tmp.name.c_str());
  return Status();
}

Status WriteFileAtomically(const std::string& path, const std::string& text,
                           const std::string& what) {
  Result<Beside> created = createBeside(path, what);
  if (!created.err.Ok()) return created.err;
  const Beside& tmp = created.value;  // a lambda below uses it: not a structured binding
  // The open flag says whether the descriptor still needs closing; after close itself has failed,
  // it is not closed again.
  auto fail = [&](int e, bool open) {
    if (open) ::close(tmp.fd);
    ::unlink(tmp.name.c_str());
    return cannotWrite(path, what, ErrnoText(e));
  };
  // mkstemp makes the file 0600; the file is as readable as any other the
  // user creates.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // umask can only be read by setting it, so it is set to 0 and restored at once; with a mask of
  // 022 the file gets 0644.
  if (::fchmod(tmp.fd, 0666 & ~mask) != 0) return fail(errno, true);
  if (Status written = WriteOut(tmp.fd, text); !written.Ok()) {
    ::close(tmp.fd);
    ::unlink(tmp.name.c_str());
    return cannotWrite(path, what, written.Text());
  }
  if (::fsync(tmp.fd) != 0) return fail(errno, true);
  if (::close(tmp.fd) != 0) return fail(errno, false);
  // rename replaces path in one step, so a reader sees the old file or the new one, never part of
  // either.
  if (::rename(tmp.name.c_str(), path.c_str()) != 0) return fail(errno, false);
  return Status();
}

}  // namespace searchbench
