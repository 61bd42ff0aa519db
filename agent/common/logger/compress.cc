/*
 * Streams a file through zlib into a gzip copy in 64 KiB pieces, so memory use does not grow with
 * the file, and then deletes the source. Once both files are open, the first failure is kept in
 * one error value that the later steps check, so both descriptors get closed whatever happens. The
 * source is unlinked last, after the copy has been synced and closed without error.
 */
#include "agent/common/logger/compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

#include "core/base/fd.h"

namespace vezevodu::logger {

base::Error CompressFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return base::PosixError("open " + src, errno);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int e = errno;
    ::close(in);
    return base::PosixError("stat " + src, e);
  }
  const mode_t mode = st.st_mode & 07777;
  const int out = ::open(dst.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return base::PosixError("open " + dst, e);
  }
  base::Error err;
  // The umask cuts the mode given to open; fchmod sets the exact bits, for example 0660 where a
  // umask of 022 left 0640.
  if (::fchmod(out, mode) != 0) err = base::PosixError("chmod " + dst, errno);
  if (!err && ::fchown(out, st.st_uid, st.st_gid) != 0) {
    err = base::PosixError("chown " + dst, errno);
  }
  z_stream zs{};
  // 15 + 16: the largest window, with a gzip header and trailer.
  if (!err && deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                           Z_DEFAULT_STRATEGY) != Z_OK) {
    err = base::Error::New("deflateInit2 failed");
  } else if (!err) {
    std::vector<unsigned char> inbuf(64 * 1024), outbuf(64 * 1024);
    int flush = Z_NO_FLUSH;
    while (!err && flush != Z_FINISH) {
      ssize_t n = ::read(in, inbuf.data(), inbuf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::PosixError("read " + src, errno);
        break;
      }
      // Zero bytes mean end of file: deflate then runs with Z_FINISH and no input to write out
      // what it holds and the trailer. An empty source gets here at once.
      flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
      zs.next_in = inbuf.data();
      zs.avail_in = static_cast<uInt>(n);
      do {
        zs.next_out = outbuf.data();
        zs.avail_out = static_cast<uInt>(outbuf.size());
        // Z_BUF_ERROR is no failure here: after a call that filled the buffer exactly, the next
        // may have nothing left to write.
        if (deflate(&zs, flush) == Z_STREAM_ERROR) {
          err = base::Error::New("deflate failed");
          break;
        }
        const std::string_view chunk(reinterpret_cast<const char*>(outbuf.data()),
                                     outbuf.size() - zs.avail_out);
        if (int e = base::WriteFully(out, chunk)) err = base::PosixError("write", e);
      } while (!err && zs.avail_out == 0);
    }
    deflateEnd(&zs);
  }
  // The compressed copy must be on disk before the original goes.
  if (!err && ::fsync(out) != 0) err = base::PosixError("fsync " + dst, errno);
  if (::close(out) != 0 && !err) err = base::PosixError("close " + dst, errno);
  ::close(in);
  if (err) {
    ::unlink(dst.c_str());
    return err;
  }
  if (::unlink(src.c_str()) != 0) return base::PosixError("remove " + src, errno);
  return {};
}

}  // namespace vezevodu::logger
