// The file is written unnamed (O_TMPFILE) in the folder of its name and
// linked in once complete, so that neither a failed save nor a killed
// process leaves a partial or temporary file.
#include "file_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace standin {
namespace {

// Linux allows 40 links on one path.
constexpr int kMaxLinks = 40;

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The name a write through `path` reaches: symbolic links followed, the
// last one's target too when it does not exist yet (a create through a
// dangling link makes its target). False when the path cannot be followed.
bool FollowLinks(std::string* path) {
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat status;
    if (lstat(path->c_str(), &status) != 0) return errno == ENOENT;
    if (!S_ISLNK(status.st_mode)) return true;
    char target[PATH_MAX];
    const ssize_t length = readlink(path->c_str(), target, sizeof target);
    if (length <= 0 || length == static_cast<ssize_t>(sizeof target)) return false;
    const std::string text(target, static_cast<size_t>(length));
    *path = text[0] == '/' ? text : FolderOf(*path) + "/" + text;
  }
  return false;
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

// Closes the file and, unless released, removes the name it was given.
struct PendingFile {
  int fd = -1;
  std::string name;  // empty while the file has none
  ~PendingFile() {
    if (fd >= 0) close(fd);
    if (!name.empty()) unlink(name.c_str());
  }
};

bool LinkUnnamed(int fd, const std::string& name) {
  if (linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  // AT_EMPTY_PATH needs a capability; the /proc link is the unprivileged way.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

std::string HiddenName(const std::string& folder) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  return folder + "/.png-" + suffix;
}

}  // namespace

bool SaveFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string target = path;
  if (target.empty() || target.back() == '/' || !FollowLinks(&target)) return false;
  struct stat existing;
  const bool replacing = stat(target.c_str(), &existing) == 0;
  if (replacing) {
    if (!S_ISREG(existing.st_mode)) return false;
    // Read-only as Windows' attribute is, which binds administrators too.
    if ((existing.st_mode & 0222) == 0 || access(target.c_str(), W_OK) != 0) return false;
  } else if (errno != ENOENT) {
    return false;
  }

  const std::string folder = FolderOf(target);
  PendingFile file;
  // The mode is that of a plain create: 0666 less the umask.
  file.fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  const bool unnamed = file.fd >= 0;
  if (!unnamed) {
    // A file system without unnamed files: a hidden name beside the target.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    file.name = HiddenName(folder);
    file.fd = open(file.name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (file.fd < 0) {
      file.name.clear();
      return false;
    }
  }
  if (replacing && fchmod(file.fd, existing.st_mode & 07777) != 0) return false;
  if (!WriteAll(file.fd, bytes)) return false;

  if (unnamed && !replacing) return LinkUnnamed(file.fd, target);
  if (unnamed) {
    file.name = HiddenName(folder);
    if (!LinkUnnamed(file.fd, file.name)) {
      file.name.clear();
      return false;
    }
  }
  if (rename(file.name.c_str(), target.c_str()) != 0) return false;
  file.name.clear();
  return true;
}

}  // namespace standin
