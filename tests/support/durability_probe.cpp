// durability_probe DIR: one durable replace of DIR/"target" (create DIR/".tmp-probe", two writes,
// fsync, rename, fsync of DIR), then a directory DIR/"made" and the removal of DIR/"old".
// Prints "ok" at the end, or "STEP ERRNO" for the first failing step, and "observed" first when
// the durability shim's variables are still in its environment.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int failed(const char* step) {
  std::printf("%s %d\n", step, errno);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::getenv("QUILVANE_DURABILITY_RECORD") != nullptr) std::printf("observed\n");
  const std::string dir = argv[1];
  const std::string temporary = dir + "/.tmp-probe";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failed("open");
  if (::write(fd, "new ", 4) != 4) return failed("write");
  if (::pwrite(fd, "bytes", 5, 4) != 5) return failed("pwrite");
  if (::fsync(fd) != 0) return failed("fsync");
  ::close(fd);
  if (::rename(temporary.c_str(), (dir + "/target").c_str()) != 0) return failed("rename");
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 || ::fsync(dir_fd) != 0) return failed("fsync-directory");
  ::close(dir_fd);
  if (::mkdir((dir + "/made").c_str(), 0777) != 0) return failed("mkdir");
  if (::unlink((dir + "/old").c_str()) != 0) return failed("unlink");
  std::printf("ok\n");
  return 0;
}
